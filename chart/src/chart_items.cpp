// The item list and the chart settings.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>

#include "chart_data.h"

namespace kvx::chart {
namespace {

using Iter = std::list<CHARTITEM>::iterator;

// Keeps the item list and the chart settings behind the control's messages. Insert, query, delete
// and set turn position flags and an index into a place in the list. Insert and set work from a
// copy of the caller's record and can only raise the maximum; deleting leaves it as it is, and
// SetInfo sets it anew.
constexpr ULONG kPositionFlags = CHI_FIRST | CHI_INDEX | CHI_LAST;

// Tested before CHI_LAST, so index 0 with both CHI_INDEX and CHI_LAST set names the first item.
bool IsFirst(ULONG flags, ULONG index) {
  return (flags & CHI_FIRST) || ((flags & CHI_INDEX) && index == 0);
}

// The item that the position flags name on a non-empty list, or end().
Iter Resolve(ChartData& d, ULONG flags, ULONG index) {
  size_t n = d.items.size();
  if (n == 0) return d.items.end();
  if (IsFirst(flags, index)) return d.items.begin();
  if ((flags & CHI_LAST) || ((flags & CHI_INDEX) && uint64_t{index} + 1 == n))
    return std::prev(d.items.end());
  if ((flags & CHI_INDEX) && index < n) return std::next(d.items.begin(), index);
  return d.items.end();
}

// The stored copy of a record: its label is always terminated.
CHARTITEM StoredCopy(const CHARTITEM& rec) {
  CHARTITEM item = rec;
  item.label[sizeof item.label - 1] = '\0';
  return item;
}

void Invalidate(HWND hwnd) { WinInvalidateRect(hwnd, nullptr, FALSE); }

// What insert and change do after storing: raise the maximum, maybe redraw.
void AfterStore(HWND hwnd, ChartData& d, const CHARTITEM& item) {
  d.maximum = std::max(d.maximum, item.value);
  if (item.flags & CHI_REDRAW) Invalidate(hwnd);
}

}  // namespace

// An empty list takes the item whatever its flags. With 3 items, CHI_INDEX puts index 0 at the
// front, 1 before the second item, and 2 or more at the end. The sum index + 1 is taken in 64
// bits, since a wrap to 0 would send the largest index past the list.
ULONG InsertItem(HWND hwnd, ChartData& d, const CHARTITEM* rec, ULONG index) {
  if (!rec) return 2;
  CHARTITEM item = StoredCopy(*rec);
  size_t n = d.items.size();
  Iter where;
  if (n == 0)
    where = d.items.end();
  else if (IsFirst(item.flags, index))
    where = d.items.begin();
  else if ((item.flags & CHI_LAST) || ((item.flags & CHI_INDEX) && uint64_t{index} + 1 >= n))
    where = d.items.end();
  else if (item.flags & CHI_INDEX)
    where = std::next(d.items.begin(), index);
  else
    return 1;
  try {
    d.items.insert(where, item);
  } catch (const std::bad_alloc&) {
    return 2;
  }
  AfterStore(hwnd, d, item);
  return 0;
}

// Result 1 means that no position flag was given, null that no item matched; otherwise it is the
// address of the stored item itself, not of a copy.
MRESULT QueryItem(ChartData& d, ULONG flags, ULONG index) {
  if (d.items.empty()) return nullptr;
  if (!(flags & kPositionFlags)) return MRFROMLONG(1);
  Iter it = Resolve(d, flags, index);
  return it == d.items.end() ? nullptr : MRFROMP(&*it);
}

void DeleteItem(HWND hwnd, ChartData& d, ULONG flags, ULONG index) {
  if (d.items.empty()) return;
  if (!(flags & kPositionFlags)) {
    // OnDestroy relies on this branch: flags of 0 empty the list.
    d.items.clear();
  } else {
    Iter it = Resolve(d, flags, index);
    if (it != d.items.end()) d.items.erase(it);
  }
  if (flags & CHI_REDRAW) Invalidate(hwnd);
}

ULONG SetItem(HWND hwnd, ChartData& d, const CHARTITEM* rec, ULONG index) {
  if (!rec) return 2;
  if (!d.items.empty() && !(rec->flags & kPositionFlags)) return 1;
  CHARTITEM item = StoredCopy(*rec);
  Iter it = Resolve(d, item.flags, index);
  // Assigned in place, so an address handed out by QueryItem stays valid.
  if (it != d.items.end()) *it = item;
  AfterStore(hwnd, d, item);
  return 0;
}

void QueryInfo(const ChartData& d, CHARTINFO* info) {
  if (!info) return;
  *info = CHARTINFO{d.style, static_cast<ULONG>(std::min<size_t>(d.items.size(), UINT32_MAX)),
                    d.flags, d.maximum};
}

void SetInfo(HWND hwnd, ChartData& d, const CHARTINFO* info) {
  if (!info) return;
  d.style = info->style;
  d.spare = info->count;
  d.flags = info->flags;
  d.maximum = info->maximum;
  // A caller's maximum below the largest value is raised: 0 with values 5 and 9 becomes 9.
  for (const CHARTITEM& item : d.items) d.maximum = std::max(d.maximum, item.value);
  if (d.flags & CHS_REDRAW) Invalidate(hwnd);
}

}  // namespace kvx::chart
