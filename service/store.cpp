/*
 * Turns reads and changes of the service's data into SQL on one borrowed connection, with text
 * that serves both SQLite and PostgreSQL. Query results become structs through small reader
 * functions that take columns by position, so a select list, its reader and the numbered
 * parameters must change together. Accounts, children and devices get their ids from one shared
 * pool of random numbers, while requests and history rows are numbered by the database. No method
 * here begins or commits a transaction: where one reads, decides and then writes, the caller's
 * transaction holds the steps together. Clashes between requests are largely settled by the
 * statements themselves, through conflict clauses and the count of changed rows.
 */
#include "service/store.h"

#include <sodium.h>

#include <algorithm>

namespace tg::service {

namespace {

// A device's columns, then where they come from.
constexpr const char* kDeviceFields =
    "d.id, d.uuid, d.account_id, d.child_id, c.name, d.name, d.timezone, d.monitor_active, "
    "d.device_active, d.parameter_modified, d.mainswitch_gaming, d.mainswitch_youtube, "
    "d.mainswitch_socialmedia, d.screen_off_start, d.screen_off_stop, d.mainswitch_timer, "
    "d.is_school_device, d.school_hour_start, d.school_hour_stop, d.auto_on_time, "
    "d.auto_off_time, d.main_switch_on_off, d.break_duration, d.break_after, "
    "d.daily_allowance, d.extension_auto_allowed, d.permission_status, d.last_report, "
    "d.usage_day, d.usage_day_seconds, d.usage_last_used, d.usage_stretch_seconds, "
    "d.usage_break_start, k.public_key, w.week, w.sent_day ";
// The inner join takes the child's name, so a device without its child row is not found at all.
// The key and the week are optional: the left joins keep a device that has neither, and their
// columns then read as null.
constexpr const char* kDeviceFrom =
    "FROM devices d JOIN children c ON c.id = d.child_id "
    "LEFT JOIN device_keys k ON k.device_id = d.id "
    "LEFT JOIN device_weeks w ON w.device_id = d.id ";
// What a policy answer needs beside the device (Store::PolicyExtras), for the device d.
constexpr const char* kPolicyExtrasFields =
    "(SELECT version FROM releases ORDER BY id DESC LIMIT 1), "
    "(SELECT created FROM extension_requests WHERE device_id = d.id ORDER BY id DESC LIMIT 1), "
    "(SELECT state FROM extension_requests WHERE device_id = d.id ORDER BY id DESC LIMIT 1) ";

// Binds every stored column of the device from parameter 1 on, in table order after child_id.
void bindDeviceValues(Statement& s, const Device& d) {
  // The order is that of ?1 to ?31 in both insertNewDevice and saveDevice; a new column has to be
  // added at the same place in all three, and ?32, the id, moves on by one. The public key, the
  // week and its sent day are not bound here, since they live in tables of their own.
  int i = 1;
  s.bind(i++, d.uuid);
  s.bind(i++, d.accountId);
  s.bind(i++, d.childId);
  s.bind(i++, d.name);
  s.bind(i++, d.timezone);
  s.bind(i++, std::int64_t{d.monitorActive});
  s.bind(i++, std::int64_t{d.deviceActive});
  s.bind(i++, std::int64_t{d.parameterModified});
  s.bind(i++, std::int64_t{d.mainswitchGaming});
  s.bind(i++, std::int64_t{d.mainswitchYoutube});
  s.bind(i++, std::int64_t{d.mainswitchSocialmedia});
  s.bind(i++, d.screenOffStart);
  s.bind(i++, d.screenOffStop);
  s.bind(i++, d.mainswitchTimer);
  s.bind(i++, std::int64_t{d.isSchoolDevice});
  s.bind(i++, d.schoolHourStart);
  s.bind(i++, d.schoolHourStop);
  s.bind(i++, d.mainSwitchAutoOnTime);
  s.bind(i++, d.mainSwitchAutoOffTime);
  s.bind(i++, d.mainSwitchOnOff);
  s.bind(i++, d.mandatoryBreakDuration);
  s.bind(i++, d.breakAfter);
  s.bind(i++, d.dailyAllowance);
  s.bind(i++, std::int64_t{d.extensionAutoAllowed});
  s.bind(i++, d.permissionStatus);
  s.bind(i++, d.lastReport);
  s.bind(i++, d.usage.day);
  s.bind(i++, d.usage.dayUsedSeconds);
  s.bind(i++, d.usage.lastUsed);
  s.bind(i++, d.usage.stretchSeconds);
  s.bind(i++, d.usage.breakStart);
}

// Both account queries select id, email, first name, last name and hash in this order; the reader
// knows the columns by their place only.
Account readAccount(Statement& s) {
  return Account{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4)};
}

// Reads the device's columns from `first` on; `next` is the column after them.
Device readDeviceFrom(Statement& s, int first, int& next) {
  // Follows kDeviceFields column by column. Columns that may be null go through optionalInteger,
  // so that "not set" stays apart from 0; flags count as set for anything but 0.
  Device d;
  int i = first;
  d.id = s.integer(i++);
  d.uuid = s.text(i++);
  d.accountId = s.integer(i++);
  d.childId = s.integer(i++);
  d.childName = s.text(i++);
  d.name = s.text(i++);
  d.timezone = s.text(i++);
  d.monitorActive = s.integer(i++) != 0;
  d.deviceActive = s.integer(i++) != 0;
  d.parameterModified = s.integer(i++) != 0;
  d.mainswitchGaming = s.integer(i++) != 0;
  d.mainswitchYoutube = s.integer(i++) != 0;
  d.mainswitchSocialmedia = s.integer(i++) != 0;
  d.screenOffStart = s.optionalInteger(i++);
  d.screenOffStop = s.optionalInteger(i++);
  d.mainswitchTimer = s.optionalInteger(i++);
  d.isSchoolDevice = s.integer(i++) != 0;
  d.schoolHourStart = s.optionalInteger(i++);
  d.schoolHourStop = s.optionalInteger(i++);
  d.mainSwitchAutoOnTime = s.optionalInteger(i++);
  d.mainSwitchAutoOffTime = s.optionalInteger(i++);
  d.mainSwitchOnOff = s.integer(i++);
  d.mandatoryBreakDuration = s.integer(i++);
  d.breakAfter = s.optionalInteger(i++);
  d.dailyAllowance = s.optionalInteger(i++);
  d.extensionAutoAllowed = s.integer(i++) != 0;
  d.permissionStatus = s.integer(i++);
  d.lastReport = s.optionalInteger(i++);
  d.usage.day = s.text(i++);
  d.usage.dayUsedSeconds = s.integer(i++);
  d.usage.lastUsed = s.optionalInteger(i++);
  d.usage.stretchSeconds = s.integer(i++);
  d.usage.breakStart = s.optionalInteger(i++);
  // The column is passed over whether or not it held a key, or the week and the sent day would be
  // read one place too early.
  if (!s.isNull(i)) d.publicKey = s.text(i);
  ++i;
  // A week the service wrote itself; should it not read as one, the device has none.
  if (!s.isNull(i)) {
    // The last argument turns exceptions off: broken JSON gives a discarded value instead of a
    // throw, so one bad week cannot make the whole device unreadable.
    const auto week = weekFromJSON(nlohmann::json::parse(s.text(i), nullptr, false));
    if (week) d.week = *week;
  }
  ++i;
  if (!s.isNull(i)) d.weekSentDay = s.text(i);
  // kDeviceFields has 36 columns: read from 0 on, the sent day is column 35 and next becomes 36,
  // where the policy extras begin.
  next = i + 1;
  return d;
}

Device readDevice(Statement& s) {
  // For queries that select the device's columns alone, so the place after them is of no use here.
  int next = 0;
  return readDeviceFrom(s, 0, next);
}

Store::PolicyExtras readPolicyExtras(Statement& s, int first) {
  // Takes three columns in the order of kPolicyExtrasFields; after a device they are 36, 37 and
  // 38. The version is null while there is no release. One null check covers both the time and the
  // state of the extension, since both subqueries pick the same newest row.
  Store::PolicyExtras extras;
  if (!s.isNull(first)) extras.latestVersion = s.real(first);
  if (!s.isNull(first + 1)) {
    extras.extensionCreated = s.integer(first + 1);
    extras.extensionState = s.text(first + 2);
  }
  return extras;
}

Store::DeviceForPolicy readDeviceForPolicy(Statement& s) {
  // The device has to be read first, as that is what sets next to the column where the extras
  // start.
  int next = 0;
  Device device = readDeviceFrom(s, 0, next);
  return Store::DeviceForPolicy{std::move(device), readPolicyExtras(s, next)};
}

ExtensionRequest readExtension(Statement& s) {
  return ExtensionRequest{s.integer(0), s.integer(1), s.integer(2), s.text(3)};
}

SocialLogin readSocial(Statement& s) {
  return SocialLogin{s.integer(0), s.integer(1), s.text(2), s.integer(3), s.text(4), s.text(5)};
}

std::int64_t readInteger(Statement& s) {
  return s.integer(0);
}

}  // namespace

std::string emailKey(std::string email) {
  for (char& c : email) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return email;
}

DayValues Device::everyDay() const {
  return DayValues{dailyAllowance, screenOffStart, screenOffStop, schoolHourStart, schoolHourStop};
}

DayRules Device::dayRules(std::int64_t now) const {
  // The everyday values, the week and the time zone go in together, so the result holds for the
  // local day of `now` and should be computed anew for another time.
  return dayRulesAt(everyDay(), week, now, timezone);
}

UsageRules Device::rules(std::int64_t now) const {
  UsageRules r;
  // Monitoring needs both switches; either one alone turns it off.
  r.monitorActive = monitorActive && deviceActive;
  // Taken from the day's rules rather than straight from dailyAllowance, so that the device's week
  // has its say. The break settings below come from the device unchanged.
  r.dailyAllowanceMinutes = dayRules(now).values.dailyAllowance;
  r.breakAfterMinutes = breakAfter;
  r.mandatoryBreakDuration = mandatoryBreakDuration;
  r.timezone = timezone;
  return r;
}

std::int64_t Store::newId() {
  for (;;) {
    // The random number is brought into the range from kMinId up to but not including kMaxId: with
    // 100 and 200, a random 1234 gives 34 + 100 = 134. Inserting it into issued_ids is both the
    // check and the reservation. If the number is taken, the insert changes no row, run() gives 0
    // and another is drawn, so two callers cannot come away with the same id.
    std::uint64_t random = 0;
    randombytes_buf(&random, sizeof random);
    const auto id = static_cast<std::int64_t>(random % (kMaxId - kMinId)) + kMinId;
    if (db_.prepare("INSERT INTO issued_ids (id) VALUES (?1) ON CONFLICT DO NOTHING")
            .bind(1, id)
            .run() == 1) {
      return id;
    }
  }
}

std::optional<Account> Store::accountById(std::int64_t id) {
  return db_
      .prepare("SELECT id, email, first_name, last_name, password_hash FROM accounts WHERE id = ?1")
      .bind(1, id)
      .first(readAccount);
}

std::optional<Account> Store::accountByEmail(const std::string& email) {
  return db_
      .prepare(
          "SELECT id, email, first_name, last_name, password_hash FROM accounts "
          "WHERE email_key = ?1")
      .bind(1, emailKey(email))
      .first(readAccount);
}

std::int64_t Store::insertAccount(const Account& a) {
  // There is no conflict clause: an insert that breaks a constraint of the table throws instead of
  // returning. The account's own id field is ignored, and the new id is only returned.
  auto& s = db_.prepare(
      "INSERT INTO accounts (email, email_key, first_name, last_name, password_hash, id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  const std::int64_t id = newId();
  // The folded address is a temporary that is gone before run() on the next line. This works
  // because SQLite's bind copies the text; a bind that kept only the pointer would break it.
  s.bind(1, a.email).bind(2, emailKey(a.email)).bind(3, a.firstName).bind(4, a.lastName);
  s.bind(5, a.passwordHash).bind(6, id).run();
  return id;
}

void Store::insertToken(const std::string& digest, std::int64_t accountId, std::int64_t expires,
                        TokenScope scope) {
  // Only the digest is stored, so the caller must digest a token in the same way before
  // tokenAccount or deleteToken can find it.
  auto& s = db_.prepare(
      "INSERT INTO tokens (digest, account_id, expires, scope) VALUES (?1, ?2, ?3, ?4)");
  s.bind(1, digest).bind(2, accountId).bind(3, expires);
  s.bind(4, std::string_view(scope == TokenScope::Parent ? "parent" : "setup")).run();
}

// A token is valid while its expiry lies after `now`: one that expires at 1000 is found at 999 and
// no longer at 1000. An unknown, an expired and a too narrow token all give the same empty result.
std::optional<std::int64_t> Store::tokenAccount(const std::string& digest, std::int64_t now,
                                                TokenScope scope) {
  // A parent token reaches the setup endpoints as well; a setup token reaches nothing else.
  return db_
      .prepare(
          "SELECT account_id FROM tokens WHERE digest = ?1 AND expires > ?2 "
          "AND (scope = 'parent' OR ?3 = 'setup')")
      .bind(1, digest)
      .bind(2, now)
      .bind(3, std::string_view(scope == TokenScope::Parent ? "parent" : "setup"))
      .first(readInteger);
}

void Store::deleteToken(const std::string& digest) {
  db_.prepare("DELETE FROM tokens WHERE digest = ?1").bind(1, digest).run();
}

std::int64_t Store::childFor(std::int64_t accountId, const std::string& name) {
  // Finds the account's child by name or creates it. The name is compared as given, without the
  // folding e-mail addresses get.
  const auto known = db_.prepare("SELECT id FROM children WHERE account_id = ?1 AND name = ?2")
                         .bind(1, accountId)
                         .bind(2, name)
                         .first(readInteger);
  if (known) return *known;
  const std::int64_t id = newId();
  db_.prepare("INSERT INTO children (account_id, name, id) VALUES (?1, ?2, ?3)")
      .bind(1, accountId)
      .bind(2, name)
      .bind(3, id)
      .run();
  return id;
}

std::optional<Device> Store::deviceById(std::int64_t id) {
  // The text is put together once. The prepared statements are cached by their text, so later
  // calls find the one already prepared.
  static const std::string sql =
      std::string("SELECT ") + kDeviceFields + kDeviceFrom + "WHERE d.id = ?1";
  return db_.prepare(sql.c_str()).bind(1, id).first(readDevice);
}

std::optional<Device> Store::deviceByUUID(const std::string& uuid) {
  static const std::string sql =
      std::string("SELECT ") + kDeviceFields + kDeviceFrom + "WHERE d.uuid = ?1";
  return db_.prepare(sql.c_str()).bind(1, uuid).first(readDevice);
}

std::optional<Device> Store::lockDeviceByUUID(const std::string& uuid) {
  // With SQLite, begin() takes the write lock for the whole file, so a plain read inside the
  // transaction is enough. With PostgreSQL the row stays locked until the transaction ends, so the
  // caller must be in one for the lock to last beyond this query.
  if (db_.dialect() != Dialect::Postgres) return deviceByUUID(uuid);
  // "OF d" limits the lock to the devices row. PostgreSQL refuses FOR UPDATE on the optional side
  // of an outer join, which the key and the week are.
  static const std::string sql =
      std::string("SELECT ") + kDeviceFields + kDeviceFrom + "WHERE d.uuid = ?1 FOR UPDATE OF d";
  return db_.prepare(sql.c_str()).bind(1, uuid).first(readDevice);
}

void Store::lockAccount(std::int64_t accountId) {
  // SQLite's transaction holds the whole file already.
  if (db_.dialect() != Dialect::Postgres) return;
  // Run for the lock alone; the row itself is not used. An account that does not exist locks
  // nothing, and the caller is not told.
  db_.prepare("SELECT id FROM accounts WHERE id = ?1 FOR UPDATE").bind(1, accountId).run();
}

std::optional<Store::DeviceForPolicy> Store::deviceForPolicyById(std::int64_t id) {
  // Reads the device and the extras in one query, so both come from the same state of the
  // database. The extras' subqueries refer to d.id and therefore need the alias d from
  // kDeviceFrom.
  static const std::string sql = std::string("SELECT ") + kDeviceFields + ", " +
                                 kPolicyExtrasFields + kDeviceFrom + "WHERE d.id = ?1";
  return db_.prepare(sql.c_str()).bind(1, id).first(readDeviceForPolicy);
}

std::optional<Store::DeviceForPolicy> Store::deviceForPolicyByUUID(const std::string& uuid) {
  static const std::string sql = std::string("SELECT ") + kDeviceFields + ", " +
                                 kPolicyExtrasFields + kDeviceFrom + "WHERE d.uuid = ?1";
  return db_.prepare(sql.c_str()).bind(1, uuid).first(readDeviceForPolicy);
}

std::vector<Device> Store::devicesOf(std::int64_t accountId) {
  // The ids are random, so this order is stable from call to call but says nothing about which
  // device was registered first.
  static const std::string sql = std::string("SELECT ") + kDeviceFields + kDeviceFrom +
                                 "WHERE d.account_id = ?1 ORDER BY d.id";
  return db_.prepare(sql.c_str()).bind(1, accountId).all(readDevice);
}

std::int64_t Store::deviceCount(std::int64_t accountId) {
  return db_.prepare("SELECT COUNT(*) FROM devices WHERE account_id = ?1")
      .bind(1, accountId)
      .first(readInteger)
      .value_or(0);
}

std::optional<std::int64_t> Store::insertNewDevice(const Device& d) {
  // The conflict clause makes a uuid that is already registered an ordinary outcome rather than an
  // error, even when two registrations of it arrive together.
  auto& s = db_.prepare(
      "INSERT INTO devices (uuid, account_id, child_id, name, timezone, monitor_active, "
      "device_active, parameter_modified, mainswitch_gaming, mainswitch_youtube, "
      "mainswitch_socialmedia, screen_off_start, screen_off_stop, mainswitch_timer, "
      "is_school_device, school_hour_start, school_hour_stop, auto_on_time, auto_off_time, "
      "main_switch_on_off, break_duration, break_after, daily_allowance, "
      "extension_auto_allowed, permission_status, last_report, usage_day, usage_day_seconds, "
      "usage_last_used, usage_stretch_seconds, usage_break_start, id) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32) ON CONFLICT (uuid) DO NOTHING");
  // Drawn before it is known whether the uuid is free. The id field of `d` is not used, so the
  // caller has to take the returned one.
  const std::int64_t id = newId();
  bindDeviceValues(s, d);
  s.bind(32, id);
  // No row was inserted, so the uuid belongs to a device already. Leaving here also keeps the
  // account from being confirmed by a registration that did not happen.
  if (s.run() != 1) return std::nullopt;
  // The account's first device confirms it.
  db_.prepare("UPDATE accounts SET confirmed = 1 WHERE id = ?1 AND confirmed = 0")
      .bind(1, d.accountId)
      .run();
  return id;
}

void Store::saveDevice(const Device& d) {
  // Writes every column back from the struct, not just the changed ones. A Device read before
  // another request's change would undo that change, so read it under lockDeviceByUUID in the same
  // transaction when others may write. Nothing is reported when no row has the id.
  auto& s = db_.prepare(
      "UPDATE devices SET uuid = ?1, account_id = ?2, child_id = ?3, name = ?4, timezone = ?5, "
      "monitor_active = ?6, device_active = ?7, parameter_modified = ?8, "
      "mainswitch_gaming = ?9, mainswitch_youtube = ?10, mainswitch_socialmedia = ?11, "
      "screen_off_start = ?12, screen_off_stop = ?13, mainswitch_timer = ?14, "
      "is_school_device = ?15, school_hour_start = ?16, school_hour_stop = ?17, "
      "auto_on_time = ?18, auto_off_time = ?19, main_switch_on_off = ?20, "
      "break_duration = ?21, break_after = ?22, daily_allowance = ?23, "
      "extension_auto_allowed = ?24, permission_status = ?25, last_report = ?26, "
      "usage_day = ?27, usage_day_seconds = ?28, usage_last_used = ?29, "
      "usage_stretch_seconds = ?30, usage_break_start = ?31 WHERE id = ?32");
  bindDeviceValues(s, d);
  s.bind(32, d.id);
  s.queue();
}

void Store::giveBonus(Device& d, std::int64_t now, std::int64_t minutes) {
  // The bonus belongs to one local day of the device. Minutes left from another day are dropped
  // before the new ones are added, so they do not pile up overnight.
  const std::string today = localDay(now, d.timezone);
  if (d.week.bonusDay != today) {
    d.week.bonusDay = today;
    d.week.bonusMinutes = 0;
  }
  // Bonuses of the same day add up to the cap at most: with a cap of 120, 100 minutes and 30 more
  // give 120. The caller's Device is changed too, not only the database.
  d.week.bonusMinutes = std::min(d.week.bonusMinutes + minutes, kMostBonusMinutes);
  d.parameterModified = true;
  // The flag lives in the devices row and the bonus in device_weeks, so both have to be written.
  // The sent day is passed on as it was.
  saveDevice(d);
  putDeviceWeek(d.id, d.week, d.weekSentDay);
}

void Store::putDeviceWeek(std::int64_t deviceId, const Week& week, const std::string& sentDay) {
  // Keeps one row for each device and replaces both the week and the sent day. A caller that
  // changes only one of them must pass the other's present value, or it is lost.
  db_.prepare(
         "INSERT INTO device_weeks (device_id, week, sent_day) VALUES (?1, ?2, ?3) "
         "ON CONFLICT (device_id) DO UPDATE SET week = excluded.week, sent_day = excluded.sent_day")
      .bind(1, deviceId)
      .bind(2, weekJSON(week).dump())
      .bind(3, sentDay)
      .run();
}

void Store::deleteDevice(std::int64_t id) {
  db_.prepare("DELETE FROM devices WHERE id = ?1").bind(1, id).run();
}

std::optional<ExtensionRequest> Store::latestExtension(std::int64_t deviceId) {
  // The highest id is the newest request. kPolicyExtrasFields picks by the same order, so both
  // ways of asking agree.
  return db_
      .prepare(
          "SELECT id, device_id, created, state FROM extension_requests WHERE device_id = ?1 "
          "ORDER BY id DESC LIMIT 1")
      .bind(1, deviceId)
      .first(readExtension);
}

Store::PolicyExtras Store::policyExtras(std::int64_t deviceId) {
  // A one-row table named d stands in for devices, so the same subqueries serve without reading
  // the device. The cast gives PostgreSQL the parameter's type. An id without a device still
  // yields the latest version, with no extension.
  static const std::string sql =
      std::string("SELECT ") + kPolicyExtrasFields + "FROM (SELECT CAST(?1 AS BIGINT) AS id) d";
  return db_.prepare(sql.c_str())
      .bind(1, deviceId)
      .first([](Statement& s) { return readPolicyExtras(s, 0); })
      .value_or(PolicyExtras{});
}

std::optional<ExtensionRequest> Store::extensionById(std::int64_t id) {
  return db_.prepare("SELECT id, device_id, created, state FROM extension_requests WHERE id = ?1")
      .bind(1, id)
      .first(readExtension);
}

std::vector<ExtensionRequest> Store::extensionsOf(std::int64_t accountId, std::int64_t since) {
  // Requests carry only the device's id, so the account is reached through devices. Those made
  // exactly at `since` are included, in whatever state they are.
  return db_
      .prepare(
          "SELECT e.id, e.device_id, e.created, e.state FROM extension_requests e "
          "JOIN devices d ON d.id = e.device_id WHERE d.account_id = ?1 AND e.created >= ?2 "
          "ORDER BY e.id DESC")
      .bind(1, accountId)
      .bind(2, since)
      .all(readExtension);
}

std::int64_t Store::insertExtension(std::int64_t deviceId, std::int64_t created) {
  // A request starts in state 'RQ'. RETURNING hands back the id from the insert itself, so no
  // second query could pick up another request's row.
  return db_
      .prepare(
          "INSERT INTO extension_requests (device_id, created, state) VALUES (?1, ?2, 'RQ') "
          "RETURNING id")
      .bind(1, deviceId)
      .bind(2, created)
      .first(readInteger)
      .value_or(0);
}

void Store::setExtensionState(std::int64_t id, const std::string& state) {
  // Sets the state whatever it was before; whether the request is still open is for the caller to
  // check first.
  db_.prepare("UPDATE extension_requests SET state = ?2 WHERE id = ?1")
      .bind(1, id)
      .bind(2, state)
      .run();
}

std::optional<SocialLogin> Store::socialLogin(std::int64_t accountId, const std::string& uuid) {
  return db_
      .prepare(
          "SELECT id, account_id, uuid, created, state, address FROM social_logins "
          "WHERE account_id = ?1 AND uuid = ?2")
      .bind(1, accountId)
      .bind(2, uuid)
      .first(readSocial);
}

std::optional<SocialLogin> Store::socialLoginById(std::int64_t id) {
  return db_
      .prepare(
          "SELECT id, account_id, uuid, created, state, address FROM social_logins WHERE id = ?1")
      .bind(1, id)
      .first(readSocial);
}

std::vector<SocialLogin> Store::socialLoginsOf(std::int64_t accountId, std::int64_t since) {
  // Sorted by time before id, because putSocialLogin renews an old row in place: a login asked for
  // again has a new time but keeps its low id.
  return db_
      .prepare(
          "SELECT id, account_id, uuid, created, state, address FROM social_logins "
          "WHERE account_id = ?1 AND created >= ?2 ORDER BY created DESC, id DESC")
      .bind(1, accountId)
      .bind(2, since)
      .all(readSocial);
}

void Store::putSocialLogin(std::int64_t accountId, const std::string& uuid, std::int64_t created,
                           const std::string& state) {
  // There is one row for each account and uuid. Asking again restarts its time and state but keeps
  // its id and the address stored earlier; the address is written separately by
  // setSocialLoginAddress.
  db_.prepare(
         "INSERT INTO social_logins (account_id, uuid, created, state) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT (account_id, uuid) DO UPDATE SET created = excluded.created, "
         "state = excluded.state")
      .bind(1, accountId)
      .bind(2, uuid)
      .bind(3, created)
      .bind(4, state)
      .run();
}

std::int64_t Store::openSocialLogins(std::int64_t accountId, std::int64_t since) {
  // Open means still 'RQ' and not older than `since`. With since at 8200, a request made at 8200
  // counts and one made at 8199 does not, though its state still says 'RQ'.
  return db_
      .prepare(
          "SELECT COUNT(*) FROM social_logins WHERE account_id = ?1 AND state = 'RQ' AND "
          "created >= ?2")
      .bind(1, accountId)
      .bind(2, since)
      .first([](Statement& s) { return s.integer(0); })
      .value_or(0);
}

std::int64_t Store::openSocialLoginsFrom(std::int64_t accountId, const std::string& address,
                                         std::int64_t since) {
  return db_
      .prepare(
          "SELECT COUNT(*) FROM social_logins WHERE account_id = ?1 AND state = 'RQ' AND "
          "created >= ?2 AND address = ?3")
      .bind(1, accountId)
      .bind(2, since)
      .bind(3, address)
      .first([](Statement& s) { return s.integer(0); })
      .value_or(0);
}

void Store::dropOldestOpenSocialLogin(std::int64_t accountId, std::int64_t since,
                                      const std::optional<std::string>& address) {
  // The parameter ?3 says whether the address matters: at 0 every address matches and ?4 has no
  // effect, at 1 only the given one does. Of two requests made in the same second, the lower id
  // goes first. The row is chosen in a subquery because PostgreSQL has no LIMIT on DELETE.
  db_.prepare(
         "DELETE FROM social_logins WHERE id IN (SELECT id FROM social_logins WHERE "
         "account_id = ?1 AND state = 'RQ' AND created >= ?2 AND (?3 = 0 OR address = ?4) "
         "ORDER BY created, id LIMIT 1)")
      .bind(1, accountId)
      .bind(2, since)
      .bind(3, std::int64_t{address ? 1 : 0})
      .bind(4, address.value_or(""))
      .run();
}

std::int64_t Store::refuseSocialLoginsFrom(std::int64_t accountId, const std::string& address) {
  // Counted before the update, since afterwards no row of this address is left in 'RQ'. There is
  // no time limit here, so requests whose window has passed are counted and refused as well. The
  // two statements need one transaction for the number to match what was refused.
  const std::int64_t open =
      db_.prepare(
             "SELECT COUNT(*) FROM social_logins WHERE account_id = ?1 AND state = 'RQ' AND "
             "address = ?2")
          .bind(1, accountId)
          .bind(2, address)
          .first([](Statement& s) { return s.integer(0); })
          .value_or(0);
  db_.prepare(
         "UPDATE social_logins SET state = 'RE' WHERE account_id = ?1 AND state = 'RQ' AND "
         "address = ?2")
      .bind(1, accountId)
      .bind(2, address)
      .run();
  return open;
}

void Store::markUnconfirmed(std::int64_t accountId, std::int64_t created) {
  // Starts the period after which removeUnconfirmedAccounts may delete the account; its first
  // registered device ends that by setting confirmed again.
  db_.prepare("UPDATE accounts SET confirmed = 0, created = ?2 WHERE id = ?1")
      .bind(1, accountId)
      .bind(2, created)
      .run();
}

std::int64_t Store::removeUnconfirmedAccounts(std::int64_t before) {
  // An account created exactly at `before` stays, and confirmed ones are not touched however old
  // they are. Returns how many were deleted.
  return db_.prepare("DELETE FROM accounts WHERE confirmed = 0 AND created < ?1")
      .bind(1, before)
      .run();
}

void Store::setSocialLoginAddress(std::int64_t id, const std::string& address) {
  db_.prepare("UPDATE social_logins SET address = ?2 WHERE id = ?1")
      .bind(1, id)
      .bind(2, address)
      .run();
}

std::string Store::serviceKey(const std::string& name, const std::string& fresh) {
  // The first key stored under a name wins. If two instances bring A and B and A is inserted
  // first, B's insert does nothing and both read A. So the caller must use the returned key, not
  // the fresh one it passed.
  db_.prepare("INSERT INTO service_keys (name, value) VALUES (?1, ?2) ON CONFLICT DO NOTHING")
      .bind(1, name)
      .bind(2, fresh)
      .run();
  return db_.prepare("SELECT value FROM service_keys WHERE name = ?1")
      .bind(1, name)
      .first([](Statement& s) { return s.text(0); })
      .value_or(fresh);
}

void Store::setSocialLoginState(std::int64_t id, const std::string& state) {
  db_.prepare("UPDATE social_logins SET state = ?2 WHERE id = ?1").bind(1, id).bind(2, state).run();
}

void Store::putUsageDay(std::int64_t deviceId, const UsageDay& day) {
  // The day's total is replaced, not added to: writing 600 and then 900 leaves 900, so writing the
  // same total twice does no harm.
  db_.prepare(
         "INSERT INTO usage_days (device_id, day, used_seconds) VALUES (?1, ?2, ?3) "
         "ON CONFLICT (device_id, day) DO UPDATE SET used_seconds = excluded.used_seconds")
      .bind(1, deviceId)
      .bind(2, day.day)
      .bind(3, day.usedSeconds)
      .queue();
}

void Store::forgetUsageDaysBefore(std::int64_t deviceId, const std::string& day) {
  // Days are compared as text, which is right only for a form that sorts by date, such as year,
  // month and day with leading zeros. The given day itself is kept.
  db_.prepare("DELETE FROM usage_days WHERE device_id = ?1 AND day < ?2")
      .bind(1, deviceId)
      .bind(2, day)
      .queue();
}

std::vector<UsageDay> Store::usageDaysOf(std::int64_t deviceId, const std::string& fromDay) {
  // Oldest first. A day without a stored row is missing from the result rather than present with 0
  // seconds.
  return db_
      .prepare(
          "SELECT day, used_seconds FROM usage_days WHERE device_id = ?1 AND day >= ?2 "
          "ORDER BY day")
      .bind(1, deviceId)
      .bind(2, fromDay)
      .all([](Statement& s) {
        return UsageDay{s.text(0), s.integer(1)};
      });
}

void Store::insertBreak(std::int64_t deviceId, const UsageBreak& pause, std::int64_t keepFrom) {
  // A break is known by its start, so a later report of the same break replaces its minutes
  // instead of adding a second row.
  db_.prepare(
         "INSERT INTO usage_breaks (device_id, start, minutes) VALUES (?1, ?2, ?3) "
         "ON CONFLICT (device_id, start) DO UPDATE SET minutes = excluded.minutes")
      .bind(1, deviceId)
      .bind(2, pause.start)
      .bind(3, pause.minutes)
      .queue();
  // Trims the history with each new break, so no separate cleanup is needed; a break that starts
  // exactly at keepFrom stays.
  db_.prepare("DELETE FROM usage_breaks WHERE device_id = ?1 AND start < ?2")
      .bind(1, deviceId)
      .bind(2, keepFrom)
      .queue();
}

std::vector<UsageBreak> Store::breaksOf(std::int64_t deviceId, std::int64_t from) {
  return db_
      .prepare(
          "SELECT start, minutes FROM usage_breaks WHERE device_id = ?1 AND start >= ?2 "
          "ORDER BY start")
      .bind(1, deviceId)
      .bind(2, from)
      .all([](Statement& s) {
        return UsageBreak{s.integer(0), s.integer(1)};
      });
}

void Store::insertHealthChange(std::int64_t deviceId, const HealthChange& change) {
  // A Mac whose components come and go on every pass must not grow the table without end.
  constexpr std::int64_t kKept = 10;
  db_.prepare("INSERT INTO health_changes (device_id, missing, at) VALUES (?1, ?2, ?3)")
      .bind(1, deviceId)
      .bind(2, change.missing)
      .bind(3, change.at)
      .queue();
  // The subquery finds the eleventh newest row, and it goes along with everything older: with ids
  // 1 to 11 it gives 1, and 2 to 11 remain. With ten rows or fewer it gives null, the comparison
  // is not true and nothing is deleted.
  db_.prepare(
         "DELETE FROM health_changes WHERE device_id = ?1 AND id <= (SELECT id FROM "
         "health_changes WHERE device_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)")
      .bind(1, deviceId)
      .bind(2, kKept)
      .queue();
}

std::vector<HealthChange> Store::healthChangesOf(std::int64_t deviceId, int count) {
  // Newest first. At most the ten rows insertHealthChange keeps can be expected, however large
  // `count` is.
  return db_
      .prepare(
          "SELECT missing, at FROM health_changes WHERE device_id = ?1 ORDER BY id DESC "
          "LIMIT ?2")
      .bind(1, deviceId)
      .bind(2, std::int64_t{count})
      .all([](Statement& s) {
        return HealthChange{s.integer(0), s.integer(1)};
      });
}

void Store::bindDeviceKey(std::int64_t deviceId, const std::string& publicKey, std::int64_t now) {
  // A device has one key at a time, and binding another replaces it together with the time it was
  // bound.
  db_.prepare(
         "INSERT INTO device_keys (device_id, public_key, bound_at) VALUES (?1, ?2, ?3) "
         "ON CONFLICT (device_id) DO UPDATE SET public_key = excluded.public_key, "
         "bound_at = excluded.bound_at")
      .bind(1, deviceId)
      .bind(2, publicKey)
      .bind(3, now)
      .run();
  // What the earlier key signed proves nothing any more.
  db_.prepare("DELETE FROM seen_signatures WHERE device_id = ?1").bind(1, deviceId).run();
}

void Store::forgetSignaturesBefore(std::int64_t now) {
  // A signature is kept through its expiry second and dropped only afterwards.
  db_.prepare("DELETE FROM seen_signatures WHERE expires < ?1").bind(1, now).queue();
}

bool Store::rememberSignature(std::int64_t deviceId, const std::string& signature,
                              std::int64_t expires) {
  // Storing and checking are one step: the first insert changes a row and gives true, a repeat
  // clashes and gives false. A separate lookup beforehand would let two simultaneous requests with
  // the same signature both pass.
  return db_.prepare(
                "INSERT INTO seen_signatures (signature, device_id, expires) "
                "VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING")
             .bind(1, signature)
             .bind(2, deviceId)
             .bind(3, expires)
             .run() == 1;
}

void Store::addRefusals(const RefusalCount& refusals) {
  // Only while the device is there: a count may come after the parent removed it.
  db_.prepare(
         "INSERT INTO refusals (device_id, kind, refused, since, last_at) "
         "SELECT id, CAST(?2 AS TEXT), CAST(?3 AS BIGINT), CAST(?4 AS BIGINT), "
         "CAST(?5 AS BIGINT) FROM devices WHERE id = ?1 "
         "ON CONFLICT (device_id, kind) DO UPDATE SET refused = refusals.refused + "
         "excluded.refused, last_at = CASE WHEN excluded.last_at > refusals.last_at THEN "
         "excluded.last_at ELSE refusals.last_at END")
      .bind(1, refusals.deviceId)
      .bind(2, refusals.kind)
      .bind(3, refusals.count)
      .bind(4, refusals.since)
      .bind(5, refusals.at)
      .queue();
}

std::vector<RefusalCount> Store::refusalsOf(std::int64_t deviceId) {
  // The kind of the latest refusal comes first; kinds with the same time are sorted by name, so
  // the order does not vary. The device's id is filled in from the argument, not selected.
  return db_
      .prepare(
          "SELECT kind, refused, since, last_at FROM refusals WHERE device_id = ?1 "
          "ORDER BY last_at DESC, kind")
      .bind(1, deviceId)
      .all([deviceId](Statement& s) {
        return RefusalCount{deviceId, s.text(0), s.integer(1), s.integer(2), s.integer(3)};
      });
}

void Store::saveMacProtection(const MacProtection& p) {
  // Only while the device is there: a report may come after the parent removed it.
  db_.prepare(
         "INSERT INTO mac_protection (device_id, firefox_policy, browser_profile, "
         "standard_account, accessibility, reported_at) "
         "SELECT id, CAST(?2 AS TEXT), CAST(?3 AS TEXT), CAST(?4 AS TEXT), CAST(?5 AS TEXT), "
         "CAST(?6 AS BIGINT) FROM devices WHERE id = ?1 "
         "ON CONFLICT (device_id) DO UPDATE SET firefox_policy = excluded.firefox_policy, "
         "browser_profile = excluded.browser_profile, standard_account = "
         "excluded.standard_account, accessibility = excluded.accessibility, reported_at = "
         "excluded.reported_at")
      .bind(1, p.deviceId)
      .bind(2, p.firefoxPolicy)
      .bind(3, p.browserProfile)
      .bind(4, p.standardAccount)
      .bind(5, p.accessibility)
      .bind(6, p.reportedAt)
      .run();
}

std::optional<MacProtection> Store::macProtectionOf(std::int64_t deviceId) {
  // Absent as long as no report is stored for the device, which differs from a report with empty
  // fields.
  return db_
      .prepare(
          "SELECT firefox_policy, browser_profile, standard_account, accessibility, reported_at "
          "FROM mac_protection WHERE device_id = ?1")
      .bind(1, deviceId)
      .first([deviceId](Statement& s) {
        return MacProtection{deviceId, s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4)};
      });
}

std::optional<Release> Store::latestRelease() {
  // The latest release is the one inserted last, not the one with the highest version number. This
  // loads the whole archive into memory; latestReleaseInfo serves when only the details are
  // needed.
  return db_
      .prepare(
          "SELECT version, archive, signature, published FROM releases "
          "ORDER BY id DESC LIMIT 1")
      .first([](Statement& s) {
        return Release{s.real(0), s.text(1), s.text(2), s.integer(3)};
      });
}

std::optional<Release> Store::latestReleaseInfo() {
  return db_.prepare("SELECT version, signature, published FROM releases ORDER BY id DESC LIMIT 1")
      .first([](Statement& s) {
        // The archive is left empty because it was not selected, so the signature and the time sit
        // one column earlier than in latestRelease. Such a Release must not be inserted again.
        return Release{s.real(0), {}, s.text(1), s.integer(2)};
      });
}

void Store::insertRelease(const Release& r) {
  // The archive is bound as a blob, since its bytes need not be valid text; reading it back with
  // text() returns the same bytes by their length, zero bytes included.
  db_.prepare(
         "INSERT INTO releases (version, archive, signature, published) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, r.version)
      .bindBlob(2, r.archive)
      .bind(3, r.signatureHex)
      .bind(4, r.published)
      .run();
}

std::optional<LoginFailures> Store::loginFailures(const std::string& subject) {
  // Returns the row as stored, even when its window has passed: the count goes back to 1 only at
  // the next failure, so the caller has to compare window_start with the time.
  return db_
      .prepare("SELECT window_start, failures, last_failure FROM login_failures WHERE subject = ?1")
      .bind(1, subject)
      .first([](Statement& s) {
        return LoginFailures{s.integer(0), s.integer(1), s.integer(2)};
      });
}

void Store::addLoginFailure(const std::string& subject, std::int64_t now, std::int64_t window) {
  // Clears out other subjects whose window is over, so the table does not keep names that failed
  // once. The subject itself is spared because the next statement decides whether its count goes
  // on or starts over.
  db_.prepare("DELETE FROM login_failures WHERE window_start <= ?1 AND subject <> ?2")
      .bind(1, now - window)
      .bind(2, subject)
      .run();
  // The window is fixed from its first failure and later ones do not extend it. With a window of
  // 900, failures at 1000 and 1500 give a count of 2 from 1000. At 1900 the limit is 1900 - 900 =
  // 1000, the old start is not later than that, and the count restarts at 1 from 1900. Both CASEs
  // see the row as it was before the update.
  db_.prepare(
         "INSERT INTO login_failures (subject, window_start, failures, last_failure) "
         "VALUES (?1, ?2, 1, ?2) "
         "ON CONFLICT (subject) DO UPDATE SET last_failure = excluded.last_failure, "
         "window_start = CASE WHEN login_failures.window_start <= ?3 THEN excluded.window_start "
         "ELSE login_failures.window_start END, "
         "failures = CASE WHEN login_failures.window_start <= ?3 THEN 1 "
         "ELSE login_failures.failures + 1 END")
      .bind(1, subject)
      .bind(2, now)
      .bind(3, now - window)
      .run();
}

void Store::clearLoginFailures(const std::string& subject) {
  db_.prepare("DELETE FROM login_failures WHERE subject = ?1").bind(1, subject).run();
}

}  // namespace tg::service
