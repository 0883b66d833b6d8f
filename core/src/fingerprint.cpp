/*
 * Turns bytes or a file's content into a "sha256:" text with 64 lowercase hex digits; an
 * unreadable file gives kNoFile instead.
 */
#include "kvx_fingerprint.h"

#include <sodium.h>

#include "kvx_platform.h"

namespace kvx {

std::string BytesFingerprint(std::string_view bytes) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char digits[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char b : hash) {
    // High half first: byte 0xA3 becomes "a3".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string FileFingerprint(const std::string& path) {
  std::string bytes;
  if (!ReadFileBytes(path, &bytes)) return kNoFile;
  return BytesFingerprint(bytes);
}

}  // namespace kvx
