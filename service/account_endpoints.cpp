#include "service/account_endpoints.h"

#include <algorithm>

#include "service/replies.h"
#include "service/request_fields.h"

namespace tg::service {

using json = nlohmann::json;

namespace {

bool validEmail(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  const std::string domain = email.substr(at + 1);
  const auto dot = domain.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 2 > domain.size()) return false;
  return std::none_of(email.begin(), email.end(), [](char c) {
    return c == ' ' || c == ',' || c == ';' || c == '<' || c == '>' || c == '"';
  });
}

}  // namespace

Reply AccountEndpoints::getInfo(const json& request, std::string_view client,
                                std::string_view deviceCookie) {
  const std::string username = optionalText(request, "username", kEmailLength).value_or("");
  const std::string password = optionalText(request, "password", kPasswordLength).value_or("");
  const std::string uuid = optionalText(request, "uuid").value_or("");
  const std::string role = optionalText(request, "role").value_or("");
  if (username.empty() || password.empty()) return failure(400, "wp_login_failed");

  auto login = core_.passwordLogin(username, password, client, deviceCookie);
  if (auto* refusal = std::get_if<Reply>(&login)) return std::move(*refusal);
  const Account* account = &std::get<Account>(login);
  if (role != "C") return failure(403, "not allowed");

  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  json data{{"userId", account->id},
            {"user_id", account->id},
            {"device_role", "C"},
            {"userFirstname", account->firstName}};
  if (!uuid.empty()) {
    const auto device = store->deviceByUUID(uuid);
    if (device && device->accountId != account->id) return failure(403, "not allowed");
    if (device) {
      data["deviceName"] = device->name;
      data["monitor_active"] = device->monitorActive ? 1 : 0;
    } else if (store->deviceCount(account->id) >= core_.options().maxDevices) {
      return failure(403, "child max reached");
    }
  }
  // The setup application's token reaches the setup endpoints only, not the parent API.
  data["accessToken"] = core_.issueToken(store, account->id, TokenScope::Setup);
  transaction.commit();
  return core_.withDeviceCookie(success(data), username);
}

Reply AccountEndpoints::registerAccount(const json& request, std::string_view client,
                                        OnceAcrossRuns& once) {
  Account account;
  account.firstName = requiredName(request, "firstname");
  account.lastName = requiredName(request, "lastname");
  account.email = requiredText(request, "email", kEmailLength);
  const std::string password = requiredText(request, "password", kPasswordLength);
  if (!validEmail(account.email)) return failure(400, "Email not valid.");
  if (password.empty()) throw BadRequest{"password is empty"};
  // Every registration costs a password hash: one address gets a few per window.
  if (auto refusal = core_.countPerAddressOnce(once, "registration", client,
                                               core_.options().registrationsPerAddress)) {
    return std::move(*refusal);
  }
  {
    // Accounts nobody confirmed within a day (registrations in bulk) go, also one made under the
    // address asked for now.
    LockedStore store = core_.lockStore();
    Transaction transaction(store->db());
    store->removeUnconfirmedAccounts(core_.now() - kUnconfirmedAccountSeconds);
    const bool taken = store->accountByEmail(account.email).has_value();
    transaction.commit();
    if (taken) return failure(409, "Email already registered.");
  }
  account.passwordHash = core_.hashNewPassword(password);
  if (account.passwordHash.empty()) return failure(500, "server error");

  LockedStore store = core_.lockStore();
  Transaction transaction(store->db());
  const std::int64_t now = core_.now();
  // Another registration of the address may have gone ahead while the password was hashed.
  if (store->accountByEmail(account.email)) return failure(409, "Email already registered.");
  account.id = store->insertAccount(account);
  store->markUnconfirmed(account.id, now);
  const std::string token = core_.issueToken(store, account.id, TokenScope::Parent);
  transaction.commit();
  return success(
      json{{"userId", account.id}, {"userFirstname", account.firstName}, {"accessToken", token}});
}

Reply AccountEndpoints::pcSocialLoginAuth(const json& request, std::string_view client,
                                          OnceAcrossRuns& once) {
  const std::string email = requiredText(request, "email", kEmailLength);
  const std::string uuid = requiredText(request, "uuid");
  const std::string role = optionalText(request, "role").value_or("");
  if (auto refusal = core_.countPerAddressOnce(once, "social login", client,
                                               core_.options().socialLoginsPerAddress)) {
    return std::move(*refusal);
  }
  try {
    // Known and unknown e-mail addresses are answered alike: an address without an account
    // gets a stand-in id, and a Mac of another account is "not allowed" for both. Only the
    // parent's approval, asked for below, lets a login through (socialReg).
    if (role != "C") return failure(403, "not allowed", -102);
    const std::int64_t standIn = core_.standInAccountId(email);
    LockedStore store = core_.lockStore();
    Transaction transaction(store->db());
    const auto account = store->accountByEmail(email);
    const auto device = store->deviceByUUID(uuid);
    const bool own = account && device && device->accountId == account->id;
    if (device && !own) return failure(403, "not allowed", -102);
    if (!account) return success(json{{"status", "new device"}, {"userId", standIn}});
    const std::int64_t now = core_.now();
    const std::int64_t window = core_.options().socialLoginWindow;
    const auto pending = store->socialLogin(account->id, uuid);
    const bool approvedStill = pending && pending->state == "AL" && now - pending->created < window;
    const bool waiting = pending && pending->state == "RQ" && now - pending->created < window;
    // Asking again keeps an approval that is still waiting to be used. The parent's list shows
    // the newest few waiting requests, and only a few of them from one address: a new request
    // takes the place of its address's oldest one, or else of the oldest one of all, so that
    // strangers asking again and again never keep the child's own request out of the list.
    if (!approvedStill) {
      const std::string address(client);
      const std::int64_t since = now - window;
      if (!waiting) {
        if (store->openSocialLoginsFrom(account->id, address, since) >=
            core_.options().openSocialLoginsPerAddress) {
          store->dropOldestOpenSocialLogin(account->id, since, address);
        }
        if (store->openSocialLogins(account->id, since) >=
            core_.options().openSocialLoginsPerAccount) {
          store->dropOldestOpenSocialLogin(account->id, since, std::nullopt);
        }
      }
      store->putSocialLogin(account->id, uuid, now, "RQ");
      if (const auto put = store->socialLogin(account->id, uuid)) {
        store->setSocialLoginAddress(put->id, address);
      }
    }
    transaction.commit();
    return success(json{{"status", own ? "true" : "new device"}, {"userId", account->id}});
  } catch (const StoreError&) {
    return failure(500, "database error", -201);
  }
}

Reply AccountEndpoints::socialReg(const json& request) {
  const std::int64_t userId = requiredInteger(request, "user_id");
  const std::string uuid = requiredText(request, "uuid");
  const std::string role = optionalText(request, "role").value_or("");
  try {
    LockedStore store = core_.lockStore();
    Transaction transaction(store->db());
    const auto account = store->accountById(userId);
    const auto pending = account ? store->socialLogin(userId, uuid) : std::nullopt;
    if (!pending || pending->state != "AL" ||
        core_.now() - pending->created >= core_.options().socialLoginWindow) {
      return failure(401, "not authorized");
    }
    if (role != "C") return failure(403, "not allowed");
    const auto device = store->deviceByUUID(uuid);
    if (device && device->accountId != userId) return failure(403, "not allowed");
    if (!device && store->deviceCount(userId) >= core_.options().maxDevices) {
      return failure(403, "child max reached");
    }
    // An approval lets one login through.
    store->setSocialLoginState(pending->id, "US");
    json data{{"userId", userId},
              {"userFirstname", account->firstName},
              {"accessToken", core_.issueToken(store, userId, TokenScope::Setup)}};
    if (device) data["deviceName"] = device->name;
    transaction.commit();
    return success(data);
  } catch (const StoreError&) {
    return failure(500, "database error", 204);
  }
}

}  // namespace tg::service
