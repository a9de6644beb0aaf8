// What tgservice keeps in its database (an SQLite file or PostgreSQL): accounts, access tokens,
// children, devices with their policy and usage state, extension requests, social logins,
// releases and failed logins. Every function runs on the one connection the caller holds (a
// LockedStore) and expects changes to run inside a Transaction. Reads leave no statement open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/usage_rules.h"
#include "common/week_rules.h"
#include "service/database.h"
#include "service/refusals.h"

namespace tg::service {

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string passwordHash;
};

struct Device {
  std::int64_t id = 0;
  std::string uuid;
  std::int64_t accountId = 0;
  std::int64_t childId = 0;
  std::string childName;  // filled by loads, not stored in the device row
  std::string name;
  std::string timezone;
  bool monitorActive = true;
  bool deviceActive = true;
  bool parameterModified = false;
  bool mainswitchGaming = false;
  bool mainswitchYoutube = false;
  bool mainswitchSocialmedia = false;
  std::optional<std::int64_t> screenOffStart;
  std::optional<std::int64_t> screenOffStop;
  std::optional<std::int64_t> mainswitchTimer;
  bool isSchoolDevice = false;
  std::optional<std::int64_t> schoolHourStart;
  std::optional<std::int64_t> schoolHourStop;
  std::optional<std::int64_t> mainSwitchAutoOnTime;
  std::optional<std::int64_t> mainSwitchAutoOffTime;
  std::int64_t mainSwitchOnOff = 0;
  std::int64_t mandatoryBreakDuration = 0;
  std::optional<std::int64_t> breakAfter;
  std::optional<std::int64_t> dailyAllowance;
  bool extensionAutoAllowed = false;
  std::int64_t permissionStatus = 0;
  std::optional<std::int64_t> lastReport;
  UsageState usage;
  // The public device key (64 hex digits) the parent bound to the device, or absent; filled by
  // loads, kept in a table of its own (bindDeviceKey).
  std::optional<std::string> publicKey;
  // The family's week: each weekday's own values, the school holidays and the bonus time of a
  // day, and the local day whose values the Mac last received. Filled by loads, kept in a table
  // of its own (putDeviceWeek).
  Week week;
  std::string weekSentDay;

  // The usage rules of the local day at now: that day's allowance, bonus time included.
  UsageRules rules(std::int64_t now) const;
  // The values set for every day (the weekdays without values of their own have them).
  DayValues everyDay() const;
  // What applies on the device's local day at now.
  DayRules dayRules(std::int64_t now) const;
};

struct ExtensionRequest {
  std::int64_t id = 0;
  std::int64_t deviceId = 0;
  std::int64_t created = 0;
  std::string state;  // "RQ", "AL", "RE"
};

struct SocialLogin {
  std::int64_t id = 0;
  std::int64_t accountId = 0;
  std::string uuid;
  std::int64_t created = 0;
  std::string state;    // "RQ" waiting, "AL" approved, "RE" refused, "US" used
  std::string address;  // the network address it was requested from (empty in older rows)
};

// One local day's use of a device (yyyymmdd), as its usage reports counted it.
struct UsageDay {
  std::string day;
  std::int64_t usedSeconds = 0;
};

// A change of a device's permission status: the groups of components missing from `at` on.
struct HealthChange {
  std::int64_t missing = 0;
  std::int64_t at = 0;
};

// A request refused because it did not prove to come from the device: when, and why
// ("unsigned", "forged", "stale", "replayed").

// A mandatory break: when it began and how many minutes it was set to last.
struct UsageBreak {
  std::int64_t start = 0;
  std::int64_t minutes = 0;
};

struct Release {
  double version = 0;
  std::string archive;
  std::string signatureHex;
  std::int64_t published = 0;
};

// What an access token reaches: a parent token the parent API and the Mac's setup endpoints, a
// setup token (the setup application's logins) the setup endpoints only.
enum class TokenScope { Parent, Setup };

// Accounts, children and devices get random ids in [kMinId, kMaxId): not guessable from one
// another, and exact as JSON numbers (below 2^53).
inline constexpr std::int64_t kMinId = std::int64_t{1} << 32;
inline constexpr std::int64_t kMaxId = std::int64_t{1} << 53;

// The form in which e-mail addresses are compared: ASCII letters in lower case.
[[nodiscard]] std::string emailKey(std::string email);

// Failed logins of one subject ("account <e-mail key>" or "address <network address>") within
// the window that began with the first of them.
struct LoginFailures {
  std::int64_t windowStart = 0;
  std::int64_t failures = 0;
  std::int64_t lastFailure = 0;  // 0 in counts made before the time was kept
};

// Creates the tables when absent and brings older databases up to date, by the numbered
// migrations not yet recorded in schema_migrations. Several instances starting at once apply
// each migration once.
void migrateStore(Connection& connection);

// The Mac's protection as its Wardend measured it: each item "protected", "open" or
// "unknown".
struct MacProtection {
  std::int64_t deviceId = 0;
  std::string firefoxPolicy;
  std::string browserProfile;
  std::string standardAccount;
  std::string accessibility;
  std::int64_t reportedAt = 0;
};

class Store {
 public:
  explicit Store(Connection& db) : db_(db) {}
  Connection& db() { return db_; }

  std::optional<Account> accountById(std::int64_t id);
  std::optional<Account> accountByEmail(const std::string& email);
  std::int64_t insertAccount(const Account& account);

  void insertToken(const std::string& digest, std::int64_t accountId, std::int64_t expires,
                   TokenScope scope);
  // The account of an unexpired token digest that reaches the scope.
  std::optional<std::int64_t> tokenAccount(const std::string& digest, std::int64_t now,
                                           TokenScope scope);
  void deleteToken(const std::string& digest);

  std::int64_t childFor(std::int64_t accountId, const std::string& name);

  std::optional<Device> deviceById(std::int64_t id);
  std::optional<Device> deviceByUUID(const std::string& uuid);
  // The same, its row locked until the transaction ends (a RowLocks transaction).
  std::optional<Device> lockDeviceByUUID(const std::string& uuid);
  // Locks the account's row until the transaction ends: the changes of one account's devices
  // and children (a RowLocks transaction) run one after another.
  void lockAccount(std::int64_t accountId);
  std::vector<Device> devicesOf(std::int64_t accountId);
  std::int64_t deviceCount(std::int64_t accountId);
  // Inserts the device unless its UUID is registered already (by a change that went ahead);
  // its id, or absent.
  std::optional<std::int64_t> insertNewDevice(const Device& device);
  void saveDevice(const Device& device);
  // Keeps the device's week and the day whose values the Mac last received.
  void putDeviceWeek(std::int64_t deviceId, const Week& week, const std::string& sentDay);
  // Gives the device bonus minutes for the child's local day of now (given again the same day
  // they add up, to a day at most) and flags the change for the Mac's next answer; saves the
  // device and its week.
  void giveBonus(Device& device, std::int64_t now, std::int64_t minutes);
  void deleteDevice(std::int64_t id);

  std::optional<ExtensionRequest> latestExtension(std::int64_t deviceId);
  // What a policy answer needs beside the device, in one query (one round trip on PostgreSQL):
  // the latest release's version and the device's latest extension request.
  struct PolicyExtras {
    std::optional<double> latestVersion;
    std::optional<std::int64_t> extensionCreated;
    std::string extensionState;
  };
  PolicyExtras policyExtras(std::int64_t deviceId);
  // A device with what its policy answer needs beside it, in one query.
  struct DeviceForPolicy {
    Device device;
    PolicyExtras extras;
  };
  std::optional<DeviceForPolicy> deviceForPolicyById(std::int64_t id);
  std::optional<DeviceForPolicy> deviceForPolicyByUUID(const std::string& uuid);
  std::optional<ExtensionRequest> extensionById(std::int64_t id);
  std::vector<ExtensionRequest> extensionsOf(std::int64_t accountId, std::int64_t since);
  std::int64_t insertExtension(std::int64_t deviceId, std::int64_t created);
  void setExtensionState(std::int64_t id, const std::string& state);

  std::optional<SocialLogin> socialLogin(std::int64_t accountId, const std::string& uuid);
  std::optional<SocialLogin> socialLoginById(std::int64_t id);
  std::vector<SocialLogin> socialLoginsOf(std::int64_t accountId, std::int64_t since);
  void putSocialLogin(std::int64_t accountId, const std::string& uuid, std::int64_t created,
                      const std::string& state);
  void setSocialLoginState(std::int64_t id, const std::string& state);
  // The account's social logins still waiting for the parent ("RQ") made at `since` or later.
  std::int64_t openSocialLogins(std::int64_t accountId, std::int64_t since);
  // The same, requested from the address.
  std::int64_t openSocialLoginsFrom(std::int64_t accountId, const std::string& address,
                                    std::int64_t since);
  // Removes the oldest of the account's waiting social logins made at `since` or later (from
  // the address only, unless it is absent).
  void dropOldestOpenSocialLogin(std::int64_t accountId, std::int64_t since,
                                 const std::optional<std::string>& address);
  // Refuses every waiting social login of the account requested from the address; how many.
  std::int64_t refuseSocialLoginsFrom(std::int64_t accountId, const std::string& address);
  // A new account waits for its confirmation (its first device) from `created` on.
  void markUnconfirmed(std::int64_t accountId, std::int64_t created);
  // Removes the accounts made before `before` that were never confirmed; how many.
  std::int64_t removeUnconfirmedAccounts(std::int64_t before);
  // Notes the address a social login was last requested from.
  void setSocialLoginAddress(std::int64_t id, const std::string& address);

  // The service's key of that name; `fresh` becomes it when there is none yet.
  std::string serviceKey(const std::string& name, const std::string& fresh);

  // The day totals of the parent page's usage chart: putting a day replaces its total.
  void putUsageDay(std::int64_t deviceId, const UsageDay& day);
  // Forgets the device's days before `day` (yyyymmdd).
  void forgetUsageDaysBefore(std::int64_t deviceId, const std::string& day);
  // The device's days from `fromDay` (yyyymmdd) on, oldest first.
  std::vector<UsageDay> usageDaysOf(std::int64_t deviceId, const std::string& fromDay);
  // Records a mandatory break for the parent page's timeline, and forgets the device's breaks
  // that began before `keepFrom`.
  void insertBreak(std::int64_t deviceId, const UsageBreak& pause, std::int64_t keepFrom);
  // The device's breaks that began at `from` or later, oldest first.
  std::vector<UsageBreak> breaksOf(std::int64_t deviceId, std::int64_t from);
  // Records a change of the permission status; only the latest few are kept.
  void insertHealthChange(std::int64_t deviceId, const HealthChange& change);
  // The device's latest changes of the permission status, newest first.
  std::vector<HealthChange> healthChangesOf(std::int64_t deviceId, int count);

  // Binds the key to the device, replacing an earlier one and forgetting what that one signed.
  void bindDeviceKey(std::int64_t deviceId, const std::string& publicKey, std::int64_t now);
  // Records a signature the device made, kept until `expires`; false when it was seen before
  // (a replay).
  [[nodiscard]] bool rememberSignature(std::int64_t deviceId, const std::string& signature,
                                       std::int64_t expires);
  // Forgets the signatures kept until before `now`: their time is refused anyway.
  void forgetSignaturesBefore(std::int64_t now);
  // Records a refused request; only the latest few are kept.
  // Adds refused requests to the device's count of their kind (none once the device is gone).
  void addRefusals(const RefusalCount& refusals);
  // The device's counts of refused requests, one per kind, the latest first.
  std::vector<RefusalCount> refusalsOf(std::int64_t deviceId);

  // The Mac's protection as it last reported it.
  void saveMacProtection(const MacProtection& protection);
  std::optional<MacProtection> macProtectionOf(std::int64_t deviceId);

  std::optional<Release> latestRelease();
  // The newest release's version and signature without the archive bytes.
  std::optional<Release> latestReleaseInfo();
  void insertRelease(const Release& release);

  std::optional<LoginFailures> loginFailures(const std::string& subject);
  // Counts one more failure: in the running window, or as the first of a new one when the last
  // window has passed. Drops passed windows of other subjects.
  void addLoginFailure(const std::string& subject, std::int64_t now, std::int64_t window);
  void clearLoginFailures(const std::string& subject);

 private:
  // A random id never given out before, recorded as given out.
  std::int64_t newId();

  Connection& db_;
};

}  // namespace tg::service
