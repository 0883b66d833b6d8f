// Fingerprints of data files: a SHA-256 of their bytes, so that a document
// or an undo set can tell whether a file changed since it was read.
#ifndef KVX_CORE_FINGERPRINT_H_
#define KVX_CORE_FINGERPRINT_H_

#include <string>
#include <string_view>

namespace kvx {

// "sha256:" and 64 hex digits.
std::string BytesFingerprint(std::string_view bytes);
// The fingerprint of a file's bytes; kNoFile when it does not exist or
// cannot be read.
inline constexpr char kNoFile[] = "none";
std::string FileFingerprint(const std::string& path);

}  // namespace kvx

#endif  // KVX_CORE_FINGERPRINT_H_
