// Checking and repairing a message area on disk: a Squish or JAM base, or a
// *.MSG directory. Used by `kvx area check/repair`, `kvx check` and the web view.
#ifndef KVX_AREACHECK_H_
#define KVX_AREACHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "msgapi.h"

namespace kvx::msgapi {

// Names in an open *.MSG area that look like messages but are none of its
// numbers (0.msg, 00021.msg, 70000.msg): the library ignores them for
// numbering and reading. Each name is given once per open area, so that a
// caller can report it once. Empty for other areas.
std::vector<std::string> ForeignFiles(HAREA area);

struct AreaFinding {
  enum Level {
    kDamage,  // a counted message cannot be read, a count is wrong, or
              // writers (ours or other tools') would fail or overwrite data
    kUntidy,  // only space is lost, or links that only tools walking the
              // frame chain use disagree with the index; repair tidies
    kNote,    // files that are not messages of the area (ignored)
  };
  Level level;
  std::string text;
};

struct AreaCheck {
  bool readable = false;    // the area's files could be opened and read
  uint32_t messages = 0;    // messages a reader can open
  std::vector<AreaFinding> findings;

  bool Damaged() const;     // a finding of kDamage, or not readable
  bool Clean() const;       // readable, and no kDamage or kUntidy finding
};

// path: the Squish base without extension, or the *.MSG directory.
AreaCheck CheckSquish(const std::string& base);
AreaCheck CheckMsgDir(const std::string& dir);
// JAM: damage is what makes a message unreadable or writers unsafe (a
// partial index record, an index record naming no header or the header of
// another number, subfields running past their header or the file, text
// beyond the text file, reply links running in a loop); untidy are an
// active count that disagrees with the index, and headers no index record
// names; text no message uses is a note (JAM keeps it until a pack).
AreaCheck CheckJam(const std::string& base);
// The check for a storage type (MSGTYPE_SDM, MSGTYPE_SQUISH, MSGTYPE_JAM).
AreaCheck CheckArea(uint16_t type, const std::string& path);

struct AreaRepair {
  bool ok = false;
  std::string error;                 // when !ok
  std::vector<std::string> actions;  // what was done, one line each
  std::vector<std::string> backups;  // files or directories holding the originals
  uint32_t kept = 0;                 // messages in the repaired area
  uint32_t recovered = 0;            // of those, messages the index did not list
  uint32_t dropped = 0;              // damaged messages left in the backup only
};

// Squish: rebuilds the base from its frames. Every intact message frame is
// kept (also one the index no longer listed), in UMSGID order; the index,
// the counts and the chains are written anew and the free space is given
// back. The old .sqd/.sqi stay as <base>.sqd.<time>.bak / .sqi.<time>.bak.
// Takes the area's lock; run it while no other program writes the area.
AreaRepair RepairSquish(const std::string& base);

// *.MSG: moves what cannot be a message of the area (files shorter than a
// message header, N.msg names that are not regular files, temporary files
// of writers that stopped) into <dir>.<time>.bak/. Foreign names stay.
AreaRepair RepairMsgDir(const std::string& dir);

// JAM: writes .jhr, .jdt and .jdx anew from every intact header that is not
// deleted (also one the index no longer named), keeping the message numbers
// (the base number stays; killed numbers stay empty index records), so that
// the lastread file, which is left as it is, and other tools' high-water
// marks stay right. Text no message uses is dropped, reply links that run in
// a loop are cleared. The old files stay as <base>.jhr.<time>.bak etc. Takes
// the area's lock; run it while no other program writes the area.
AreaRepair RepairJam(const std::string& base);
// The repair for a storage type.
AreaRepair RepairArea(uint16_t type, const std::string& path);

}  // namespace kvx::msgapi

#endif  // KVX_AREACHECK_H_
