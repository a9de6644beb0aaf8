/*
 * Serves the newest release and takes in new ones. An upload passes the account check, then the
 * checks of its fields, then decoding and signing, and is stored last, so a refused request leaves
 * no release behind. Refusals of the account come back as replies, while malformed fields are
 * thrown as BadRequest.
 */
#include "service/releases.h"

#include <sodium.h>

#include "service/replies.h"
#include "service/request_fields.h"

namespace tg::service {

using json = nlohmann::json;

Reply Releases::file(bool signature) {
  const auto release =
      signature ? core_.lockStore()->latestReleaseInfo() : core_.lockStore()->latestRelease();
  if (!release) return failure(404, "no release published");
  Reply reply;
  reply.outcome = "success";
  if (signature) {
    reply.body = release->signatureHex;
    reply.contentType = "text/plain";
  } else {
    reply.body = release->archive;
    reply.contentType = "application/zip";
  }
  return reply;
}

std::optional<Reply> Releases::refusePublisher(std::int64_t accountId) {
  const std::optional<Account> account = core_.lockStore()->accountById(accountId);
  // An unknown account and one that may not publish get the same answer, and only a publisher
  // learns that no key is set up.
  if (!account || !core_.isPublisher(*account)) return failure(403, "not allowed");
  if (!core_.options().releaseKey) return failure(503, "release signing is not set up");
  return std::nullopt;
}

Reply Releases::publish(std::int64_t accountId, const json& request) {
  if (auto refusal = refusePublisher(accountId)) return std::move(*refusal);
  if (!request.contains("version") || !request.at("version").is_number()) {
    throw BadRequest{"version must be a number"};
  }
  const double version = request.at("version").get<double>();
  if (!(version > 0 && version < 1000)) throw BadRequest{"version is out of range"};
  // A missing archive becomes a null value, which the string check refuses. text below refers into
  // encoded, so encoded must outlive the decoding.
  const auto& encoded = request.contains("archive") ? request.at("archive") : json();
  if (!encoded.is_string() || encoded.get_ref<const std::string&>().empty()) {
    throw BadRequest{"archive must be base64 text"};
  }
  const auto& text = encoded.get_ref<const std::string&>();
  // Every 4 characters give at most 3 bytes, and the extra 3 cover a remainder: 10 characters get
  // 9 bytes of room.
  std::string archive(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Line breaks in the text are skipped. Because end is passed, libsodium reports success even
  // when it stops early, so end must be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(archive.data()), archive.size(),
                        text.data(), text.size(), "\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length == 0) {
    throw BadRequest{"archive must be base64 text"};
  }
  archive.resize(length);

  const ReleaseKey& key = *core_.options().releaseKey;
  Release release;
  release.version = version;
  // The signature covers the decoded bytes, and must be made before archive is moved from.
  release.signatureHex = key.signHex(archive);
  release.archive = std::move(archive);
  LockedStore store = core_.lockStore();
  release.published = core_.now();
  Transaction transaction(store->db());
  store->insertRelease(release);
  transaction.commit();
  return success(json{{"version", version},
                      {"signature", release.signatureHex},
                      {"publicKey", key.publicKeyHex()},
                      {"bytes", release.archive.size()}});
}

}  // namespace tg::service
