// tgservice's endpoints, independent of HTTP: a request (method, path, body, Authorization
// header) goes in, a reply (status code, body, content type, outcome for the log) comes out.
// Service routes each request to the endpoints of its caller: the Mac's (DeviceEndpoints), the
// setup application's (AccountEndpoints), the parent API (ParentApi) and the release downloads
// (Releases), all over one ServiceCore that owns the store and its lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/account_endpoints.h"
#include "service/device_endpoints.h"
#include "service/mail_pages.h"
#include "service/parent_api.h"
#include "service/releases.h"
#include "service/service_core.h"

namespace tg::service {

class Service {
 public:
  // Creates or migrates the tables. Throws StoreError when the database is unusable,
  // StoreUnavailable when it cannot be reached.
  Service(Database& database, const ServiceClock& clock, ServiceOptions options);

  // Never throws. client: the network address of the sender (limits logins per address). A
  // request that met a concurrent change in the database runs again, a few times at most; one
  // that cannot reach the database is answered 503.
  // proof: the header fields by which a Mac proves its requests and the setup application hands
  // over the device key. The reply says whether the request proved whose it is (Reply::proven).
  // provenOnly: a request that does not prove to be a Mac's (by its device key) or a parent's (by
  // a parent API token) is answered 503 "server busy" having done nothing; only a Mac's request
  // in a session this instance does not hold keeps its answer (401, "X-TG-Session: unknown"),
  // so that the Mac sends it again signed.
  Reply handle(std::string_view method, std::string_view path, std::string_view body,
               std::string_view authorization, std::string_view client = {},
               const ProofHeaders& proof = {}, bool provenOnly = false);

  // What a connection beyond its network address's share of connections may still ask. A Mac or
  // a parent at home shares the address with a child that may hold many connections; their own
  // requests must not be refused for those.
  enum class BeyondShare {
    Refused,   // answered 503 on its request line and headers alone
    Answered,  // the parent page's files and the parent's login: as cheap as a refusal, and
               // what a parent needs before holding a token
    IfProven,  // carries a Mac's proof or a bearer token: served (provenOnly) when it holds
  };
  [[nodiscard]] static BeyondShare beyondShare(std::string_view method, std::string_view path,
                                               std::string_view authorization,
                                               const ProofHeaders& proof);

  // The largest body the endpoint takes: a transport refuses a larger one (413) before reading
  // it.
  [[nodiscard]] std::size_t bodyLimit(std::string_view method, std::string_view path) const;
  // True for the requests that compute a password hash (logins and registrations): a transport
  // runs them apart from the others.
  [[nodiscard]] static bool passwordWork(std::string_view method, std::string_view path);
  // Who sends a request of password work, as far as a transport can tell cheaply (no store, no
  // hash): the account it names (its e-mail key, empty when the body names none) and whether the
  // sender holds a valid device cookie for it.
  struct PasswordSender {
    std::string account;
    bool trusted = false;
  };
  [[nodiscard]] PasswordSender passwordSender(std::string_view path, std::string_view body,
                                              std::string_view deviceCookie);
  // How many runs of requests met a concurrent change and were rolled back, since the start.
  [[nodiscard]] std::uint64_t conflicts() const { return conflicts_.load(); }
  // The answer to a request that is refused on its request line and headers alone, before its
  // body is read (a release upload without the publisher's token), or absent. Never throws.
  [[nodiscard]] std::optional<Reply> refuseBeforeBody(std::string_view method,
                                                      std::string_view path,
                                                      std::string_view authorization);

 private:
  Reply route(std::string_view method, std::string_view path, std::string_view body,
              std::string_view authorization, std::string_view client, const ProofHeaders& proof,
              bool provenOnly, ProofOutcome& outcome, OnceAcrossRuns& once);

  // A request to an endpoint that takes a JSON object, as its handler gets it.
  struct JsonCall {
    const nlohmann::json& fields;
    std::string_view client;
    MacRequest mac;
    OnceAcrossRuns& once;
  };
  struct JsonRoute {
    std::string_view path;
    Reply (*handler)(Service&, const JsonCall&);
  };
  struct FileRoute {
    std::string_view path;
    Reply (*handler)(Service&);
  };
  static std::span<const JsonRoute> jsonRoutes();
  static std::span<const FileRoute> fileRoutes();
  // The methods a known path answers ("GET", "POST", "GET, DELETE"), or empty for an unknown
  // path.
  static std::string allowedMethods(std::string_view path);

  std::atomic<std::uint64_t> conflicts_{0};
  ServiceCore core_;
  DeviceEndpoints devices_{core_};
  AccountEndpoints accounts_{core_};
  Releases releases_{core_};
  ParentApi parentApi_{core_, releases_};
  MailPages mailPages_{core_};
};

}  // namespace tg::service
