/*
 * Creates, stores and uses the keys of an identity. generate and load both go through
 * from_private_key, which derives the public key and hash from the private halves; from_public_key
 * leaves those halves empty, and save, sign and decrypt test for that first. encrypt and decrypt
 * mirror each other: an X25519 exchange, HKDF salted with the identity hash, then a Token over the
 * data.
 */
#include "mesh/rns/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/errors.h"
#include "mesh/rns/crypto.h"
#include "mesh/rns/token.h"

namespace murelin::rns {

Identity Identity::generate() {
  return from_private_key(concat(x25519_generate_private(), ed25519_generate_seed()));
}

Identity Identity::from_private_key(ByteView private_key) {
  if (private_key.size() != PRIVATE_KEY_LENGTH) throw ValueError("a private identity key has 64 bytes");
  Identity id;
  id.x25519_private_.assign(private_key.begin(), private_key.begin() + 32);
  id.ed25519_seed_.assign(private_key.begin() + 32, private_key.end());
  // The rns:: prefix is needed because member functions of the same names hide the free ones.
  id.public_key_ = concat(rns::x25519_public(id.x25519_private_), rns::ed25519_public(id.ed25519_seed_));
  id.hash_ = truncated_hash(id.public_key_);
  return id;
}

Identity Identity::from_public_key(ByteView public_key) {
  if (public_key.size() != PUBLIC_KEY_LENGTH) throw ValueError("a public identity key has 64 bytes");
  Identity id;
  id.public_key_.assign(public_key.begin(), public_key.end());
  id.hash_ = truncated_hash(id.public_key_);
  return id;
}

Identity Identity::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read identity file " + path.string());
  // These iterators copy raw bytes without skipping whitespace, so a key byte of 0x20 survives. A
  // file with a trailing newline has 65 bytes and is refused.
  Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.size() != PRIVATE_KEY_LENGTH) {
    throw std::runtime_error("identity file " + path.string() + " does not hold a 64-byte private key");
  }
  return from_private_key(content);
}

void Identity::save(const std::filesystem::path& path) const {
  if (!has_private_key()) throw std::logic_error("a public-only identity cannot be saved");
  Bytes key = private_key();
  // Written to a temporary file first so that a failed write never leaves half a key behind.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // The mode given to open counts only when the file is created, so fchmod sets it again for a
  // leftover .tmp file, which O_TRUNC has emptied.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write identity file " + path.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so done tracks progress. EINTR is retried, and a return
  // of 0 counts as failure so that the loop cannot spin.
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      throw std::runtime_error("cannot write identity file " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write identity file " + path.string());
  }
}

Bytes Identity::private_key() const {
  if (!has_private_key()) return {};
  return concat(x25519_private_, ed25519_seed_);
}

Bytes Identity::sign(ByteView message) const {
  if (!has_private_key()) throw std::logic_error("a public-only identity cannot sign");
  return ed25519_sign(ed25519_seed_, message);
}

bool Identity::verify(ByteView signature, ByteView message) const {
  return rns::ed25519_verify(ed25519_public(), signature, message);
}

Bytes Identity::encrypt(ByteView plaintext, std::optional<Bytes> ratchet_public,
                        std::optional<Bytes> ephemeral_private, std::optional<Bytes> iv) const {
  Bytes ephemeral = ephemeral_private ? *ephemeral_private : x25519_generate_private();
  ByteView target = ratchet_public ? ByteView(*ratchet_public) : x25519_public();
  auto shared = x25519_exchange(ephemeral, target);
  if (!shared) throw ValueError("cannot agree on a key with this identity");
  // The salt is hash_ even when a ratchet key is used; decrypt must keep the same salt and length
  // to arrive at the same token key.
  Token token(hkdf(64, *shared, hash_));
  Bytes sealed = iv ? token.encrypt(plaintext, *iv) : token.encrypt(plaintext);
  return concat(rns::x25519_public(ephemeral), sealed);
}

std::optional<Bytes> Identity::decrypt(ByteView ciphertext, const std::vector<Bytes>& ratchet_privates) const {
  // There must be more than the 32-byte ephemeral key and the token overhead; testing this first
  // also keeps first(32) and subspan(32) in range.
  if (!has_private_key() || ciphertext.size() <= 32 + TOKEN_OVERHEAD) return std::nullopt;
  ByteView peer = ciphertext.first(32);
  ByteView sealed = ciphertext.subspan(32);
  auto attempt = [&](ByteView private_key) -> std::optional<Bytes> {
    auto shared = x25519_exchange(private_key, peer);
    if (!shared) return std::nullopt;
    return Token(hkdf(64, *shared, hash_)).decrypt(sealed);
  };
  // A ratchet that does not fit gives nullopt and the next is tried, so n ratchets cost up to n +
  // 1 exchanges.
  for (const Bytes& ratchet : ratchet_privates) {
    if (auto plain = attempt(ratchet)) return plain;
  }
  return attempt(x25519_private_);
}

}  // namespace murelin::rns
