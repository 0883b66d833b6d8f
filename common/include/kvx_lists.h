// TPointList and TNetList: doubly linked lists of records with a count.
//
// The lists own their records: a record is allocated when it is read and
// freed with the list. TNetList keeps the file order (records are appended);
// TPointList receives each record at the front, so it holds the point
// database in reverse file order, and saving writes it front to back.
#ifndef KVX_COMMON_LISTS_H_
#define KVX_COMMON_LISTS_H_

#include <cstddef>
#include <cstdint>

#include "kvx_records.h"

template <typename Rec>
class TRecordList {
 public:
  struct Node {
    Node* prev;
    Node* next;
    Rec* rec;
  };

  TRecordList() = default;
  TRecordList(const TRecordList&) = delete;
  TRecordList& operator=(const TRecordList&) = delete;
  ~TRecordList() { Clear(); }

  // Takes ownership of `rec` (allocated with new).
  void PushFront(Rec* rec) {
    Node* n = new Node{nullptr, head_, rec};
    if (head_) head_->prev = n; else tail_ = n;
    head_ = n;
    ++count_;
  }
  void PushBack(Rec* rec) {
    Node* n = new Node{tail_, nullptr, rec};
    if (tail_) tail_->next = n; else head_ = n;
    tail_ = n;
    ++count_;
  }
  // Unlinks and frees the node and its record.
  void Erase(Node* n) {
    if (n->prev) n->prev->next = n->next; else head_ = n->next;
    if (n->next) n->next->prev = n->prev; else tail_ = n->prev;
    delete n->rec;
    delete n;
    --count_;
  }
  void Clear() {
    Node* n = head_;
    while (n) {
      Node* next = n->next;
      delete n->rec;
      delete n;
      n = next;
    }
    head_ = tail_ = nullptr;
    count_ = 0;
  }

  Node* First() const { return head_; }
  Node* Last() const { return tail_; }
  uint32_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }

  class Iterator {
   public:
    explicit Iterator(Node* n) : n_(n) {}
    Rec& operator*() const { return *n_->rec; }
    Rec* operator->() const { return n_->rec; }
    Iterator& operator++() { n_ = n_->next; return *this; }
    bool operator!=(const Iterator& o) const { return n_ != o.n_; }
    bool operator==(const Iterator& o) const { return n_ == o.n_; }
   private:
    Node* n_;
  };
  Iterator begin() const { return Iterator(head_); }
  Iterator end() const { return Iterator(nullptr); }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  uint32_t count_ = 0;
};

typedef TRecordList<_TPointstruct> TPointList;
typedef TRecordList<_TNet> TNetList;

#endif  // KVX_COMMON_LISTS_H_
