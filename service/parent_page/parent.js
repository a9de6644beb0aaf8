// The parent page's script. TEXTS (the English and German text tables) is put in front of this
// file when the service is built. Every value from the service reaches the page as text
// (textContent), never as markup; the access token lives in this tab's session storage only and
// travels as a Bearer header to this origin.
"use strict";

const kPollMilliseconds = 4000;
const kOnlineSeconds = 180;  // a Mac in use reports every few seconds; three minutes of silence: offline
const kCategories = ["mainswitch_gaming", "mainswitch_youtube", "mainswitch_socialmedia"];
const kTimesOfDay = ["mainSwitchAutoOnTime", "mainSwitchAutoOffTime", "screen_off_start",
  "screen_off_stop", "school_hour_start", "school_hour_stop"];
// Minute settings: [lowest, highest, value sent for an empty field].
const kMinutes = {
  mainswitch_timer: [1, 1440, null],
  daily_allowance: [0, 1440, null],
  break_after: [1, 1440, null],
  mandatoryBreakDuration: [0, 1440, 0],
};
const kFlags = ["is_school_device", "extensionAutoAllowed"];
// Bits of the installation's permission status: which group of components was missing.
const kHealthBits = [[1, "healthApps"], [2, "healthLists"], [4, "healthCore"], [8, "healthDisk"]];

const state = {
  token: sessionStorage.getItem("tgToken"),
  lang: chooseLanguage(),
  account: null,
  devices: [],
  extensions: [],
  socialLogins: [],
  cards: new Map(),   // device id -> the card's elements
  poller: null,
  busy: false,
  changes: 0,   // counts the parent's actions, so that a poll begun before one is not shown
  removing: null,
};

// ---------------------------------------------------------------- texts

function chooseLanguage() {
  const saved = localStorage.getItem("tgLanguage");
  if (saved && TEXTS[saved]) return saved;
  for (const wanted of navigator.languages || [navigator.language || "en"]) {
    const code = String(wanted).slice(0, 2).toLowerCase();
    if (TEXTS[code]) return code;
  }
  return "en";
}

function t(key, values) {
  let text = (TEXTS[state.lang] && TEXTS[state.lang][key]) || TEXTS.en[key] || key;
  for (const [name, value] of Object.entries(values || {})) text = text.split("{" + name + "}").join(String(value));
  return text;
}

function locale() { return state.lang === "de" ? "de-DE" : "en-GB"; }

function applyTexts() {
  document.documentElement.lang = state.lang;
  document.title = t("pageTitle");
  for (const node of document.querySelectorAll("[data-t]")) node.textContent = t(node.dataset.t);
  document.getElementById("language").value = state.lang;
}

// ---------------------------------------------------------------- small helpers

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

function say(text, kind) {
  const message = document.getElementById("message");
  message.textContent = text || "";
  message.hidden = !text;
  message.className = "message" + (kind ? " " + kind : "");
}

function zoneOf(device) {
  const zone = device.policy && device.policy.timezone;
  if (!zone) return "UTC";
  try { new Intl.DateTimeFormat("en", {timeZone: zone}); return zone; } catch (e) { return "UTC"; }
}

// The device-local calendar day (yyyymmdd), minutes after midnight and weekday (1 Monday .. 7
// Sunday) of a moment in seconds.
function localMoment(seconds, zone) {
  const parts = {};
  for (const part of new Intl.DateTimeFormat("en-US", {timeZone: zone, year: "numeric", month: "2-digit",
    day: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23", weekday: "short"})
    .formatToParts(new Date(seconds * 1000))) parts[part.type] = part.value;
  const weekdays = {Mon: 1, Tue: 2, Wed: 3, Thu: 4, Fri: 5, Sat: 6, Sun: 7};
  return {day: parts.year + parts.month + parts.day, minutes: Number(parts.hour) * 60 + Number(parts.minute),
    weekday: weekdays[parts.weekday]};
}

function clockText(minutes) {
  const m = ((minutes % 1440) + 1440) % 1440;
  return String(Math.floor(m / 60)).padStart(2, "0") + ":" + String(m % 60).padStart(2, "0");
}

// A moment as the device's clock shows it: the time of day, with the date when it is not today.
function momentText(seconds, device) {
  const zone = zoneOf(device);
  const sameDay = localMoment(seconds, zone).day === localMoment(device.serverTime, zone).day;
  const options = sameDay ? {timeZone: zone, hour: "2-digit", minute: "2-digit"}
    : {timeZone: zone, day: "numeric", month: "short", hour: "2-digit", minute: "2-digit"};
  return new Intl.DateTimeFormat(locale(), options).format(new Date(seconds * 1000));
}

function durationText(seconds) {
  const minutes = Math.max(0, Math.round(seconds / 60));
  if (minutes < 60) return t("minutesShort", {n: minutes});
  return t("hoursShort", {h: Math.floor(minutes / 60), m: String(minutes % 60).padStart(2, "0")});
}

// ---------------------------------------------------------------- the parent API

class SignedOut extends Error {}

async function api(method, path, body) {
  const headers = {"Authorization": "Bearer " + state.token};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let response;
  try {
    response = await fetch(path, {method, headers, cache: "no-store",
      body: body === undefined ? undefined : JSON.stringify(body)});
  } catch (e) {
    throw new Error(t("networkDown"));
  }
  if (response.status === 401) throw new SignedOut();
  const answer = await response.json().catch(() => ({status: "failure", errorMessage: t("noAnswer")}));
  if (answer.status !== "success") {
    const error = new Error(answer.errorMessage || t("failed"));
    error.status = response.status;
    throw error;
  }
  return answer.data;
}

function failed(error) {
  if (error instanceof SignedOut) {
    signedOut(t("signInAgain"));
  } else {
    say(error.message, "error");
  }
}

// ---------------------------------------------------------------- signing in and out

async function signIn(event) {
  event.preventDefault();
  const email = document.getElementById("email").value.trim();
  const password = document.getElementById("password").value;
  say("");
  let answer = {};
  let response;
  try {
    // The answer's device cookie is kept by the browser (same origin, out of the scripts' reach)
    // and sent with the next login, which then is not held by the home address's failures.
    response = await fetch("/api/login", {method: "POST", credentials: "same-origin",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({email, password})});
    answer = await response.json().catch(() => ({}));
  } catch (e) {
    say(t("networkDown"), "error");
    return;
  }
  if (answer.status !== "success") {
    say(response.status === 429 ? t("tooManyLogins") : t("signInFailed"), "error");
    return;
  }
  state.token = answer.data.accessToken;
  sessionStorage.setItem("tgToken", state.token);
  document.getElementById("password").value = "";
  await start();
}

async function signOut() {
  try { await api("POST", "/api/logout"); } catch (e) { /* the token is dropped either way */ }
  signedOut(t("signedOut"));
}

function signedOut(message) {
  state.token = null;
  sessionStorage.removeItem("tgToken");
  if (state.poller) clearInterval(state.poller);
  state.poller = null;
  state.cards.clear();
  document.getElementById("devices").replaceChildren();
  document.getElementById("requests").replaceChildren();
  document.getElementById("app").hidden = true;
  document.getElementById("signout").hidden = true;
  document.getElementById("signin").hidden = false;
  say(message || "", "info");
}

async function start() {
  try {
    state.account = await api("GET", "/api/account");
  } catch (error) {
    failed(error);
    return;
  }
  document.getElementById("signin").hidden = true;
  document.getElementById("app").hidden = false;
  document.getElementById("signout").hidden = false;
  showGreeting();
  await refresh();
  if (!state.poller) state.poller = setInterval(refresh, kPollMilliseconds);
  loadMail();
}

function showGreeting() {
  if (state.account) {
    document.getElementById("greeting").textContent = t("greeting", {name: state.account.userFirstname});
  }
}

// ---------------------------------------------------------------- polling

async function refresh() {
  // A tab in the background asks nothing; it catches up when it is shown again.
  if (!state.token || state.busy || document.hidden) return;
  state.busy = true;
  const changes = state.changes;
  let again = false;
  try {
    const [devices, extensions, socialLogins] = await Promise.all([
      api("GET", "/api/devices"), api("GET", "/api/extensions"), api("GET", "/api/social-logins")]);
    if (changes !== state.changes) {
      again = true;  // the answers may predate what the parent just did
      return;
    }
    state.devices = devices;
    state.extensions = extensions;
    state.socialLogins = socialLogins;
    renderRequests();
    renderDevices();
    if (document.getElementById("message").classList.contains("error")) say("");
  } catch (error) {
    failed(error);
  } finally {
    state.busy = false;
    if (again) setTimeout(refresh, 0);
  }
}

// ---------------------------------------------------------------- requests

function deviceById(id) { return state.devices.find((d) => d.id === id); }

function renderRequests() {
  const list = document.getElementById("requests");
  const items = [];
  for (const e of state.extensions) {
    if (e.state !== "RQ" || !e.open) continue;
    const device = deviceById(e.deviceId);
    if (!device) continue;
    items.push(requestItem("extension", e.id, t("extensionAsk", {child: device.childName}),
      t("extensionDetail", {device: device.name, time: momentText(e.created, device)}),
      "/api/extensions/" + e.id, t("allowMore"), t("refuse")));
  }
  for (const s of state.socialLogins) {
    if (s.state !== "RQ" || !s.open) continue;
    const known = state.devices.find((d) => d.uuid === s.uuid);
    const name = s.deviceName || (known && known.name);
    const when = known ? momentText(s.created, known)
      : new Intl.DateTimeFormat(locale(), {hour: "2-digit", minute: "2-digit"}).format(new Date(s.created * 1000));
    items.push(withDismissFromAddress(requestItem("social", s.id, t("socialAsk"),
      name ? t("socialDetailKnown", {device: name, time: when})
        : t("socialDetailNew", {id: String(s.uuid).slice(0, 8), time: when}),
      "/api/social-logins/" + s.id, t("approve"), t("refuse")), s));
  }
  list.replaceChildren(...items);
  document.getElementById("no-requests").hidden = items.length > 0;
  document.getElementById("requests-panel").classList.toggle("has-requests", items.length > 0);
}

function requestItem(kind, id, title, detail, path, allowText, refuseText) {
  const item = el("li", "request " + kind);
  item.dataset.request = kind + "-" + id;
  const text = el("div", "request-text");
  text.append(el("strong", null, title), el("span", "hint", detail));
  const actions = el("div", "actions");
  for (const [caption, decision, style] of [[allowText, "AL", "primary"], [refuseText, "RE", "quiet"]]) {
    const button = el("button", style, caption);
    button.type = "button";
    button.dataset.decision = decision;
    button.addEventListener("click", async () => {
      for (const b of actions.querySelectorAll("button")) b.disabled = true;
      try {
        await api("POST", path, {decision});
        state.changes++;
        item.remove();
        say(decision === "AL" ? t("answeredAllowed") : t("answeredRefused"), "info");
      } catch (error) {
        if (error.status === 409) say(t("alreadyAnswered"), "info"); else failed(error);
      }
      await refresh();
    });
    actions.append(button);
  }
  item.append(text, actions);
  return item;
}

// A social-login request shows the address it came from, with a button that refuses every
// waiting request from that address at once (a stranger asking again and again).
function withDismissFromAddress(item, request) {
  if (!request.address) return item;
  const others = state.socialLogins.filter((s) => s.state === "RQ" && s.open && s.address === request.address);
  item.querySelector(".request-text").append(el("span", "hint request-address",
    t("socialFrom", {address: request.address, count: String(others.length)})));
  if (others.length < 2) return item;
  const button = el("button", "quiet dismiss-address", t("dismissAddress"));
  button.type = "button";
  button.addEventListener("click", async () => {
    for (const b of item.querySelectorAll("button")) b.disabled = true;
    try {
      const answer = await api("POST", "/api/social-logins/" + request.id + "/dismiss-address");
      state.changes++;
      say(t("answeredDismissed", {count: String(answer.refused)}), "info");
    } catch (error) {
      failed(error);
    }
    await refresh();
  });
  item.querySelector(".actions").append(button);
  return item;
}

// ---------------------------------------------------------------- devices

function renderDevices() {
  const container = document.getElementById("devices");
  const seen = new Set();
  for (const device of state.devices) {
    seen.add(device.id);
    let card = state.cards.get(device.id);
    if (!card) {
      card = buildCard(device);
      state.cards.set(device.id, card);
    }
    updateCard(card, device);
    container.append(card.root);  // keeps the service's order
  }
  for (const [id, card] of state.cards) {
    if (!seen.has(id)) { card.root.remove(); state.cards.delete(id); }
  }
  document.getElementById("no-devices").hidden = state.devices.length > 0;
}

function buildCard(device) {
  const card = {device, dirty: false};
  card.root = el("article", "card device");
  card.root.dataset.device = String(device.id);
  const head = el("header", "device-head");
  card.title = el("h3", "device-name");
  card.child = el("p", "child-name");
  head.append(card.child, card.title);
  card.chips = el("div", "chips");
  card.pending = el("p", "pending");
  card.pending.setAttribute("role", "status");
  card.health = el("p", "health");

  const today = el("section", "today");
  card.todayTitle = el("h4");
  card.allowance = el("div", "allowance");
  card.timeline = el("div", "timeline");
  today.append(card.todayTitle, card.allowance, card.timeline);

  const week = el("section", "week");
  card.weekTitle = el("h4");
  card.chart = el("div", "chart");
  week.append(card.weekTitle, card.chart);

  card.settings = el("details", "settings");
  card.settingsSummary = el("summary");
  card.settings.append(card.settingsSummary);
  card.settings.append(buildForm(card));

  card.remove = el("button", "danger quiet remove");
  card.remove.type = "button";
  card.remove.addEventListener("click", () => askRemove(card.device));

  card.root.append(head, card.chips, card.pending, card.health, today, week, card.settings, card.remove);
  buildFamilyWeek(card, today, week);
  return card;
}

function updateCard(card, device) {
  card.device = device;
  const zone = zoneOf(device);
  card.title.textContent = device.name;
  card.child.textContent = device.childName;
  card.todayTitle.textContent = t("todayTitle");
  card.weekTitle.textContent = t("weekTitle");
  card.settingsSummary.textContent = t("settingsTitle");
  card.remove.textContent = t("removeDevice");

  const chips = [];
  const online = device.lastReport !== null && device.serverTime - device.lastReport <= kOnlineSeconds;
  const proof = device.proof || {keyBound: false, refused: []};
  if (proof.keyBound && !online && device.lastReport !== null) {
    // A Mac with a bound key reports only through signed requests: its silence is its own.
    chips.push(chip("off", t("notReportingSince", {time: momentText(device.lastReport, device)}), ""));
  } else {
    chips.push(chip(online ? "ok" : "off", online ? t("online") : t("offline"),
      device.lastReport === null ? t("neverReported") : t("lastReport", {time: momentText(device.lastReport, device)})));
  }
  if (!proof.keyBound) chips.push(chip("warn", t("cannotProve"), t("cannotProveDetail")));
  const monitoring = device.policy.monitor_active;
  chips.push(chip(monitoring ? "ok" : "free", monitoring ? t("monitoringOn") : t("monitoringOff"),
    monitoring ? "" : freeTimeEnd(device)));
  if (device.policy.device_active === false) chips.push(chip("warn", t("deviceInactive"), ""));
  const v = device.verdict;
  if (monitoring && !v.mandatoryBreakAllowed) chips.push(chip("warn", t("onBreak"), ""));
  else if (monitoring && !v.cumulativeAllowed) chips.push(chip("warn", t("allowanceUsedUp"), ""));
  chips.push(chip("zone", t("timeZone", {zone: device.policy.timezone || "UTC"}), ""));
  card.chips.replaceChildren(...chips);

  card.pending.hidden = !device.policy.parameter_modified;
  card.pending.textContent = t("pendingChange");

  renderHealth(card, device);
  renderProtection(card, device);
  renderAllowance(card, device);
  renderTimeline(card, device, zone);
  renderWeek(card, device, zone);
  renderFamilyWeek(card, device);
  if (!card.dirty) fillForm(card, device);
  else relabelForm(card);
}

function chip(kind, text, detail) {
  const node = el("span", "chip " + kind, text);
  if (detail) node.append(el("span", "chip-detail", detail));
  return node;
}

function freeTimeEnd(device) {
  const timer = device.policy.mainswitch_timer;
  if (timer === null || timer === undefined) return "";
  return t("freeUntil", {time: momentText(device.policy.mainSwitchOnOff + timer * 60, device)});
}

function missingText(mask) {
  return kHealthBits.filter(([bit]) => mask & bit).map(([, key]) => t(key)).join(", ");
}

const kRefusedKinds = {unsigned: "refusedUnsigned", forged: "refusedForged", stale: "refusedStale",
  replayed: "refusedReplayed"};

// The requests the service refused in the Mac's name, counted by kind: someone else tried to
// speak for it.
function renderRefused(card, device) {
  const refused = (device.proof && device.proof.refused) || [];
  if (refused.length === 0) return;
  const list = el("ul", "refused");
  for (const r of refused) {
    const kind = kRefusedKinds[r.kind] ? t(kRefusedKinds[r.kind]) : r.kind;
    const count = Number(r.count || 1).toLocaleString(locale());
    list.append(el("li", null, t("refusedCount", {count: count, since: momentText(r.since, device),
      latest: momentText(r.at, device)}) + " – " + kind));
  }
  card.health.append(el("br"), el("strong", null, t("refusedTitle")), list);
}

function renderHealth(card, device) {
  renderInstallation(card, device);
  renderRefused(card, device);
}

function renderInstallation(card, device) {
  const health = device.health || {};
  const mask = device.permissionStatus || 0;
  card.health.replaceChildren();
  if (mask !== 0) {
    card.health.className = "health bad";
    card.health.append(el("strong", null, t("healthMissing")), " " + missingText(mask));
    if (health.missingSince) card.health.append(" " + t("since", {time: momentText(health.missingSince, device)}));
    return;
  }
  card.health.className = "health good";
  card.health.append(el("strong", null, t("healthComplete")));
  if (health.repaired) {
    card.health.append(" " + t("healthRepaired", {what: missingText(health.repairedMissing || 0),
      time: momentText(health.repaired, device)}));
  }
}

function renderAllowance(card, device) {
  const used = device.usage.usedSeconds;
  // Today's allowance: the weekday's own, with the bonus time given for today.
  const allowance = device.today ? device.today.daily_allowance : device.policy.daily_allowance;
  card.allowance.replaceChildren();
  const text = el("p", "allowance-text");
  if (allowance === null || allowance === undefined) {
    text.textContent = t("usedNoLimit", {used: durationText(used)});
    card.allowance.append(text);
    return;
  }
  const limit = allowance * 60;
  text.textContent = t("usedOfAllowance", {used: durationText(used), limit: durationText(limit),
    left: durationText(Math.max(0, limit - used))});
  const bar = el("div", "meter");
  const fill = el("div", "meter-fill" + (used >= limit ? " full" : ""));
  fill.style.width = (limit > 0 ? Math.min(100, used / limit * 100) : 100) + "%";
  bar.append(fill);
  bar.setAttribute("role", "img");
  bar.setAttribute("aria-label", text.textContent);
  card.allowance.append(text, bar);
}

// The day's windows as the rules resolve them, each [from, to) in device-local minutes; a
// window past midnight (bedtime) has to < from.
function dayLanes(device, zone) {
  const p = Object.assign({}, device.policy, todaysValues(device));
  const now = localMoment(device.serverTime, zone);
  const set = (value) => value !== null && value !== undefined;

  const school = [];
  if (p.is_school_device && now.weekday <= 5) {
    // A school device without school hours is at school all weekday.
    if (!(p.school_hour_start >= 1) && !(p.school_hour_stop >= 1)) school.push([0, 1440]);
    else if (set(p.school_hour_start) && set(p.school_hour_stop) && p.school_hour_start < p.school_hour_stop) {
      school.push([p.school_hour_start, p.school_hour_stop]);
    }
  }

  const bedtime = [];
  if (p.screen_off_start >= 1 && set(p.screen_off_stop) && p.screen_off_start !== p.screen_off_stop) {
    bedtime.push([p.screen_off_start, p.screen_off_stop]);
  }

  const free = [];
  if (p.mainSwitchAutoOnTime >= 1) {
    let end = 1440;
    if (set(p.mainswitch_timer)) end = Math.min(1440, p.mainSwitchAutoOnTime + p.mainswitch_timer);
    else if (p.mainSwitchAutoOffTime > p.mainSwitchAutoOnTime) end = p.mainSwitchAutoOffTime;
    free.push([p.mainSwitchAutoOnTime, end]);
  }
  if (!p.monitor_active) {
    const since = localMoment(p.mainSwitchOnOff, zone);
    const from = since.day === now.day ? since.minutes : 0;
    let to = Math.min(1440, now.minutes + 1);
    if (set(p.mainswitch_timer)) {
      const end = localMoment(p.mainSwitchOnOff + p.mainswitch_timer * 60, zone);
      to = end.day === now.day ? Math.max(end.minutes, from + 1) : 1440;
    }
    free.push([from, to]);
  }

  // Today's mandatory breaks, the running one among them.
  const breaks = [];
  const pauses = (device.breaks || []).slice();
  const u = device.usage;
  if (set(u.breakStart) && !pauses.some((b) => b.start === u.breakStart)) {
    pauses.push({start: u.breakStart, minutes: p.mandatoryBreakDuration});
  }
  for (const pause of pauses) {
    const start = localMoment(pause.start, zone);
    if (start.day !== now.day || !(pause.minutes > 0)) continue;
    breaks.push([start.minutes, Math.min(1440, start.minutes + pause.minutes)]);
  }

  const marks = [];
  for (const e of state.extensions) {
    if (e.deviceId !== device.id) continue;
    const at = localMoment(e.created, zone);
    if (at.day === now.day) marks.push({at: at.minutes, state: e.state});
  }
  return {now: now.minutes, lanes: [
    {key: "laneSchool", kind: "school", windows: school},
    {key: "laneBedtime", kind: "bedtime", windows: bedtime},
    {key: "laneFree", kind: "free", windows: free},
    {key: "laneBreaks", kind: "break", windows: breaks},
    {key: "laneRequests", kind: "request", windows: [], marks},
  ]};
}

function renderTimeline(card, device, zone) {
  const {lanes, now} = dayLanes(device, zone);
  const rows = [];
  const percent = (minutes) => (minutes / 1440 * 100) + "%";
  const edge = (minutes) => minutes === 1440 ? "24:00" : clockText(minutes);
  for (const lane of lanes) {
    const row = el("div", "lane lane-" + lane.kind);
    row.dataset.lane = lane.kind;
    const label = el("span", "lane-label", t(lane.key));
    const track = el("div", "lane-track");
    const described = [];
    for (const [from, to] of lane.windows) {
      described.push(edge(from) + "–" + edge(to));
      for (const [left, right] of from < to ? [[from, to]] : [[from, 1440], [0, to]]) {
        const bar = el("span", "span");
        bar.style.left = percent(left);
        bar.style.width = percent(Math.max(4, right - left));
        track.append(bar);
      }
    }
    for (const mark of lane.marks || []) {
      const dot = el("span", "mark " + mark.state);
      dot.style.left = percent(mark.at);
      described.push(clockText(mark.at) + " " + t("state" + mark.state));
      track.append(dot);
    }
    const line = el("span", "now-line");
    line.style.left = percent(now);
    track.append(line);
    row.append(label, track);
    if (described.length) row.append(el("span", "lane-detail", described.join(", ")));
    else row.classList.add("empty");
    rows.push(row);
  }
  const axis = el("div", "lane lane-axis");
  axis.append(el("span", "lane-label"));
  const ticks = el("div", "lane-track");
  for (const hour of [0, 6, 12, 18, 24]) {
    const tick = el("span", "tick", String(hour).padStart(2, "0") + ":00");
    tick.style.left = percent(hour * 60);
    ticks.append(tick);
  }
  axis.append(ticks);
  rows.push(axis);
  const nowText = el("p", "hint now-text", t("nowAt", {time: clockText(now)}));
  card.timeline.replaceChildren(...rows, nowText);
}

function renderWeek(card, device, zone) {
  const today = localMoment(device.serverTime, zone).day;
  const byDay = new Map();
  for (const d of device.usageDays || []) byDay.set(d.day, d.usedSeconds);
  byDay.set(today, device.usage.day === today ? device.usage.usedSeconds : (byDay.get(today) || 0));
  const days = [];
  for (let i = 6; i >= 0; --i) {
    const moment = device.serverTime - i * 86400;
    const local = localMoment(moment, zone);
    days.push({day: local.day, seconds: byDay.get(local.day) || 0, label: new Intl.DateTimeFormat(locale(),
      {timeZone: zone, weekday: "short"}).format(new Date(moment * 1000))});
  }
  const allowance = device.policy.daily_allowance;
  // The scale leaves room above the allowance line.
  const top = Math.max(3600, ...days.map((d) => d.seconds), allowance ? allowance * 72 : 0);
  const bars = el("div", "bars");
  bars.setAttribute("role", "img");
  bars.setAttribute("aria-label", days.map((d) => d.label + " " + durationText(d.seconds)).join(", "));
  for (const d of days) {
    const column = el("div", "bar-column" + (d.day === today ? " today" : ""));
    column.dataset.day = d.day;
    const minutes = Math.round(d.seconds / 60);
    const value = el("span", "bar-value", Math.floor(minutes / 60) + ":" + String(minutes % 60).padStart(2, "0"));
    const well = el("div", "bar-well");
    const over = allowance !== null && allowance !== undefined && d.seconds >= allowance * 60;
    const bar = el("div", "bar-fill" + (over ? " over" : "") + (d.seconds > 0 ? " used" : ""));
    bar.style.height = (d.seconds / top * 100) + "%";
    well.append(bar);
    column.append(value, well, el("span", "bar-label", d.label));
    bars.append(column);
  }
  if (allowance) {
    const line = el("div", "allowance-line");
    line.style.bottom = "calc(" + (allowance * 60 / top) + " * var(--well-height) + var(--label-height))";
    line.title = t("allowanceLine", {limit: durationText(allowance * 60)});
    bars.append(line);
  }
  card.chart.replaceChildren(bars);
}

// ---------------------------------------------------------------- the settings form

// A hint under a field or a group, relabelled with the page's language.
function hint(key) {
  const node = el("small", "hint", t(key));
  node.dataset.t = key;
  return node;
}

function field(className, labelKey, input, hintKey) {
  const label = el("label", "field " + className);
  const caption = el("span", null, t(labelKey));
  caption.dataset.t = labelKey;
  label.append(caption, input);
  if (hintKey) label.append(hint(hintKey));
  return label;
}

function toggle(name, labelKey) {
  const label = el("label", "switch");
  const input = el("input");
  input.type = "checkbox";
  input.name = name;
  const caption = el("span", null, t(labelKey));
  caption.dataset.t = labelKey;
  label.append(input, caption);
  return label;
}

function timeInput(name) {
  const input = el("input");
  input.type = "time";
  input.name = name;
  input.step = 60;
  return input;
}

function minutesInput(name) {
  const input = el("input");
  input.type = "number";
  input.name = name;
  input.min = kMinutes[name][0];
  input.max = kMinutes[name][1];
  input.inputMode = "numeric";
  return input;
}

function group(titleKey, ...children) {
  const set = el("fieldset");
  const legend = el("legend", null, t(titleKey));
  legend.dataset.t = titleKey;
  set.append(legend, ...children);
  return set;
}

function buildForm(card) {
  const form = el("form", "policy");
  card.form = form;
  card.zoneNote = el("p", "hint zone-note");
  const pair = (...children) => { const d = el("div", "pair"); d.append(...children); return d; };
  form.append(
    card.zoneNote,
    group("groupCategories", toggle("mainswitch_gaming", "blockGames"), toggle("mainswitch_youtube", "blockVideo"),
      toggle("mainswitch_socialmedia", "blockSocial")),
    group("groupFreeTime", toggle("free_time", "freeTimeNow"),
      field("", "freeTimer", minutesInput("mainswitch_timer"), "freeTimerHint"),
      pair(field("", "autoOn", timeInput("mainSwitchAutoOnTime")), field("", "autoOff", timeInput("mainSwitchAutoOffTime"))),
      hint("autoTimesHint")),
    group("groupBedtime", pair(field("", "bedtimeFrom", timeInput("screen_off_start")),
      field("", "bedtimeUntil", timeInput("screen_off_stop")))),
    group("groupSchool", toggle("is_school_device", "schoolDevice"),
      pair(field("", "schoolFrom", timeInput("school_hour_start")), field("", "schoolUntil", timeInput("school_hour_stop")))),
    group("groupScreenTime", field("", "dailyAllowance", minutesInput("daily_allowance"), "dailyAllowanceHint"),
      pair(field("", "breakAfter", minutesInput("break_after")), field("", "breakLength", minutesInput("mandatoryBreakDuration"))),
      hint("breakHint")),
    group("groupRequests", toggle("extensionAutoAllowed", "autoGrant")));
  const actions = el("div", "actions");
  const save = el("button", "primary", t("save"));
  save.type = "submit";
  save.dataset.t = "save";
  const discard = el("button", "quiet", t("discard"));
  discard.type = "button";
  discard.dataset.t = "discard";
  actions.append(save, discard);
  form.append(actions);
  card.save = save;
  card.discard = discard;
  form.addEventListener("input", () => setDirty(card, true));
  form.addEventListener("change", () => setDirty(card, true));
  discard.addEventListener("click", () => { setDirty(card, false); fillForm(card, card.device); });
  form.addEventListener("submit", (event) => { event.preventDefault(); savePolicy(card); });
  relabelForm(card);
  return form;
}

function setDirty(card, dirty) {
  card.dirty = dirty;
  card.save.disabled = !dirty;
  card.discard.disabled = !dirty;
}

function relabelForm(card) {
  for (const node of card.form.querySelectorAll("[data-t]")) node.textContent = t(node.dataset.t);
  if (card.device) card.zoneNote.textContent = t("zoneNote", {zone: card.device.policy.timezone || "UTC"});
}

function fillForm(card, device) {
  const f = card.form.elements;
  const p = device.policy;
  for (const key of kCategories.concat(kFlags)) f[key].checked = !!p[key];
  f.free_time.checked = !p.monitor_active;
  for (const key of kTimesOfDay) f[key].value = p[key] === null || p[key] === undefined ? "" : clockText(p[key]);
  for (const key of Object.keys(kMinutes)) {
    const value = p[key];
    f[key].value = value === null || value === undefined || (key === "mandatoryBreakDuration" && value === 0) ? "" : value;
  }
  relabelForm(card);
  setDirty(card, false);
}

function readForm(card) {
  const f = card.form.elements;
  const changes = {};
  for (const key of kCategories.concat(kFlags)) changes[key] = f[key].checked;
  changes.monitor_active = !f.free_time.checked;
  for (const key of kTimesOfDay) {
    const text = f[key].value;
    if (text === "") { changes[key] = null; continue; }
    const [hours, minutes] = text.split(":").map(Number);
    changes[key] = hours * 60 + minutes;
  }
  for (const [key, [low, high, empty]] of Object.entries(kMinutes)) {
    const text = f[key].value.trim();
    if (text === "") { changes[key] = empty; continue; }
    const value = Number(text);
    if (!Number.isInteger(value) || value < low || value > high) {
      f[key].focus();
      throw new Error(t("outOfRange", {low, high}));
    }
    changes[key] = value;
  }
  // Only what differs is sent: an unchanged main switch keeps the moment it was last switched.
  const p = card.device.policy;
  for (const key of Object.keys(changes)) {
    const before = p[key] === undefined ? null : p[key];
    if (before === changes[key]) delete changes[key];
  }
  return changes;
}

async function savePolicy(card) {
  let changes;
  try {
    changes = readForm(card);
  } catch (error) {
    say(error.message, "error");
    return;
  }
  if (Object.keys(changes).length === 0) {
    setDirty(card, false);
    return;
  }
  card.save.disabled = true;
  try {
    const device = await api("POST", "/api/devices/" + card.device.id + "/policy", changes);
    state.changes++;
    setDirty(card, false);
    const index = state.devices.findIndex((d) => d.id === device.id);
    if (index >= 0) state.devices[index] = Object.assign({}, state.devices[index], device);
    updateCard(card, state.devices[index] || device);
    say(t("saved"), "info");
  } catch (error) {
    card.save.disabled = false;
    failed(error);
  }
}

// ---------------------------------------------------------------- the family's week

const kWeekdays = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"];
const kDayValues = ["daily_allowance", "screen_off_start", "screen_off_stop", "school_hour_start",
  "school_hour_stop"];
const kBonusMinutes = [[15, "bonus15"], [30, "bonus30"], [60, "bonus60"]];

// The name of a weekday (0 Monday) in the page's language.
function weekdayName(index, style) {
  // 5 January 2026 was a Monday.
  return new Intl.DateTimeFormat(locale(), {weekday: style || "long", timeZone: "UTC"})
    .format(new Date(Date.UTC(2026, 0, 5 + index)));
}

function dayText(day) {
  const date = new Date(Date.UTC(Number(day.slice(0, 4)), Number(day.slice(4, 6)) - 1, Number(day.slice(6, 8))));
  return new Intl.DateTimeFormat(locale(), {dateStyle: "medium", timeZone: "UTC"}).format(date);
}

// The values that apply today where the weekday has its own, and no school hours on a holiday.
function todaysValues(device) {
  const today = device.today;
  if (!today || !device.week) return {};
  const own = device.week.days && device.week.days[kWeekdays[today.weekday]];
  const values = {};
  if (own) for (const key of kDayValues) values[key] = own[key] === undefined ? null : own[key];
  values.daily_allowance = today.daily_allowance;
  if (today.schoolHoliday) { values.school_hour_start = null; values.school_hour_stop = null; values.is_school_device = false; }
  return values;
}

function hasOwnDays(device) {
  const days = (device.week && device.week.days) || {};
  return kWeekdays.some((name) => days[name]);
}

function buildFamilyWeek(card, today, week) {
  // Bonus time for today, under today's allowance.
  card.bonus = el("div", "bonus");
  card.bonusText = el("p", "hint bonus-text");
  card.bonusButtons = kBonusMinutes.map(([minutes, key]) => {
    const button = el("button", "quiet bonus-button", t(key));
    button.type = "button";
    button.dataset.t = key;
    button.dataset.minutes = String(minutes);
    button.addEventListener("click", () => giveBonus(card, minutes));
    return button;
  });
  card.bonus.append(...card.bonusButtons, card.bonusText);
  today.insertBefore(card.bonus, card.timeline);

  // This week, Monday to Sunday, each day against its own allowance.
  card.weekUsage = el("ol", "week-usage");
  week.append(card.weekUsage);

  // The week's plan: each weekday's own values, and the school holidays; folded away until the
  // parent opens it.
  card.plan = el("section", "week-plan");
  card.planToggle = el("button", "quiet week-plan-toggle");
  card.planToggle.type = "button";
  card.planToggle.setAttribute("aria-expanded", "false");
  card.planBody = el("div", "week-plan-body");
  card.planBody.hidden = true;
  card.planToggle.addEventListener("click", () => {
    card.planBody.hidden = !card.planBody.hidden;
    card.planToggle.setAttribute("aria-expanded", String(!card.planBody.hidden));
  });
  card.sameEveryDay = el("input");
  card.sameEveryDay.type = "checkbox";
  card.sameEveryDay.name = "same_every_day";
  const sameLabel = el("label", "switch");
  card.sameCaption = el("span");
  sameLabel.append(card.sameEveryDay, card.sameCaption);
  card.dayTable = el("div", "day-table");
  card.dayRows = kWeekdays.map((name) => {
    const row = el("div", "day-row");
    row.dataset.day = name;
    const label = el("strong", "day-name");
    row.append(label);
    const inputs = {};
    const captions = {};
    for (const key of kDayValues) {
      const input = el("input");
      input.name = name + "." + key;
      if (key === "daily_allowance") { input.type = "number"; input.min = 0; input.max = 1440; input.inputMode = "numeric"; }
      else { input.type = "time"; input.step = 60; }
      inputs[key] = input;
      const field = el("label", "day-field");
      captions[key] = el("span");
      field.append(captions[key], input);
      row.append(field);
    }
    card.dayTable.append(row);
    return {name, row, label, inputs, captions};
  });
  card.sameEveryDay.addEventListener("change", () => { card.dayTable.hidden = card.sameEveryDay.checked; card.planDirty = true; });
  card.dayTable.addEventListener("input", () => { card.planDirty = true; });
  card.saveWeek = el("button", "primary save-week");
  card.saveWeek.type = "button";
  card.saveWeek.addEventListener("click", () => saveWeek(card));

  card.holidayTitle = el("h5");
  card.holidayList = el("ul", "holidays");
  card.holidayFirst = el("input");
  card.holidayFirst.type = "date";
  card.holidayFirst.name = "holiday_first";
  card.holidayLast = el("input");
  card.holidayLast.type = "date";
  card.holidayLast.name = "holiday_last";
  card.addHoliday = el("button", "quiet add-holiday");
  card.addHoliday.type = "button";
  card.addHoliday.addEventListener("click", () => addHoliday(card));
  const holidayForm = el("div", "holiday-form");
  holidayForm.append(card.holidayFirst, card.holidayLast, card.addHoliday);
  card.planBody.append(sameLabel, card.dayTable, card.saveWeek, card.holidayTitle, card.holidayList,
    holidayForm);
  card.plan.append(card.planToggle, card.planBody);
  card.root.insertBefore(card.plan, card.settings);
}

function renderFamilyWeek(card, device) {
  const today = device.today || {bonusMinutes: 0};
  for (const button of card.bonusButtons) button.textContent = t(button.dataset.t);
  card.bonusText.textContent = today.bonusMinutes > 0 ? t("bonusToday", {time: durationText(today.bonusMinutes * 60)}) : "";
  card.bonusText.hidden = !(today.bonusMinutes > 0);

  const items = [];
  for (const day of device.weekUsage || []) {
    const item = el("li", "week-day" + (device.today && day.day === device.today.day ? " today" : ""));
    item.dataset.day = day.day;
    const used = day.usedSeconds === null ? "–" : durationText(day.usedSeconds);
    const limit = day.daily_allowance === null ? t("noLimit") : durationText(day.daily_allowance * 60);
    const over = day.usedSeconds !== null && day.daily_allowance !== null && day.usedSeconds >= day.daily_allowance * 60;
    if (over) item.classList.add("over");
    item.append(el("span", "week-day-name", weekdayName(day.weekday, "short")),
      el("span", "week-day-use", t("usedOfLimit", {used, limit})));
    if (day.bonusMinutes > 0) item.append(el("span", "chip free", t("bonusShort", {time: durationText(day.bonusMinutes * 60)})));
    items.push(item);
  }
  card.weekUsage.replaceChildren(...items);

  card.planToggle.textContent = t("weekPlanTitle");
  card.sameCaption.textContent = t("sameEveryDay");
  card.saveWeek.textContent = t("saveWeek");
  card.holidayTitle.textContent = t("holidaysTitle");
  card.addHoliday.textContent = t("addHoliday");
  for (const row of card.dayRows) {
    row.label.textContent = weekdayName(kWeekdays.indexOf(row.name));
    for (const key of kDayValues) row.captions[key].textContent = t("week_" + key);
  }
  if (!card.planDirty) {
    const days = (device.week && device.week.days) || {};
    const p = device.policy;
    card.sameEveryDay.checked = !hasOwnDays(device);
    card.dayTable.hidden = card.sameEveryDay.checked;
    for (const row of card.dayRows) {
      const values = days[row.name] || p;
      for (const key of kDayValues) {
        const value = values[key];
        const empty = value === null || value === undefined;
        row.inputs[key].value = empty ? "" : key === "daily_allowance" ? value : clockText(value);
      }
    }
  }
  const holidays = Object.entries((device.week && device.week.holidays) || {});
  card.holidayList.replaceChildren(...holidays.map(([first, last]) => {
    const item = el("li", "holiday");
    item.dataset.first = first;
    item.append(el("span", null, first === last ? dayText(first) : dayText(first) + " – " + dayText(last)));
    const remove = el("button", "quiet", t("removeHoliday"));
    remove.type = "button";
    remove.addEventListener("click", () => sendWeek(card, {holidays: Object.fromEntries(
      holidays.filter(([f]) => f !== first))}));
    item.append(remove);
    return item;
  }));
  if (!holidays.length) card.holidayList.append(el("li", "hint", t("noHolidays")));
}

async function sendWeek(card, body) {
  try {
    const device = await api("POST", "/api/devices/" + card.device.id + "/week", body);
    state.changes++;
    card.planDirty = false;
    const index = state.devices.findIndex((d) => d.id === device.id);
    if (index >= 0) state.devices[index] = Object.assign({}, state.devices[index], device);
    updateCard(card, state.devices[index] || device);
    say(t("saved"), "info");
  } catch (error) {
    failed(error);
  }
}

function saveWeek(card) {
  const days = {};
  for (const row of card.dayRows) {
    if (card.sameEveryDay.checked) { days[row.name] = null; continue; }
    const values = {};
    for (const key of kDayValues) {
      const text = row.inputs[key].value.trim();
      if (text === "") { values[key] = null; continue; }
      if (key === "daily_allowance") {
        const value = Number(text);
        if (!Number.isInteger(value) || value < 0 || value > 1440) {
          row.inputs[key].focus();
          say(t("outOfRange", {low: 0, high: 1440}), "error");
          return;
        }
        values[key] = value;
      } else {
        const [hours, minutes] = text.split(":").map(Number);
        values[key] = hours * 60 + minutes;
      }
    }
    days[row.name] = values;
  }
  sendWeek(card, {days});
}

function addHoliday(card) {
  const first = card.holidayFirst.value.replaceAll("-", "");
  const last = (card.holidayLast.value || card.holidayFirst.value).replaceAll("-", "");
  if (first.length !== 8 || last < first) {
    say(t("holidayInvalid"), "error");
    return;
  }
  const holidays = Object.assign({}, (card.device.week && card.device.week.holidays) || {});
  holidays[first] = last;
  card.holidayFirst.value = "";
  card.holidayLast.value = "";
  sendWeek(card, {holidays});
}

async function giveBonus(card, minutes) {
  try {
    const device = await api("POST", "/api/devices/" + card.device.id + "/bonus", {minutes});
    state.changes++;
    const index = state.devices.findIndex((d) => d.id === device.id);
    if (index >= 0) state.devices[index] = Object.assign({}, state.devices[index], device);
    updateCard(card, state.devices[index] || device);
    say(t("bonusGiven", {time: durationText(minutes * 60)}), "info");
  } catch (error) {
    failed(error);
  }
}

// ---------------------------------------------------------------- removing a device

function askRemove(device) {
  state.removing = device;
  document.getElementById("confirm-remove-text").textContent =
    t("removeText", {device: device.name, child: device.childName});
  document.getElementById("confirm-remove").showModal();
}

async function removeConfirmed() {
  const dialog = document.getElementById("confirm-remove");
  const device = state.removing;
  state.removing = null;
  if (dialog.returnValue !== "remove" || !device) return;
  try {
    await api("POST", "/api/devices/" + device.id + "/delete");
    state.changes++;
    state.devices = state.devices.filter((d) => d.id !== device.id);
    renderDevices();
    say(t("removed", {device: device.name}), "info");
  } catch (error) {
    failed(error);
  }
  await refresh();
}

// ---------------------------------------------------------------- e-mail settings

const kMailKinds = ["request", "silent", "refused", "weekly"];
const mail = {settings: null};

async function loadMail() {
  try {
    mail.settings = await api("GET", "/api/mail");
    renderMail();
  } catch (error) {
    failed(error);
  }
}

function renderMail() {
  const settings = mail.settings;
  if (!settings) return;
  document.getElementById("mail-off").hidden = settings.configured;
  const form = document.getElementById("mail-form");
  form.hidden = !settings.configured;
  const kinds = document.getElementById("mail-kinds");
  for (const node of kinds.querySelectorAll("label")) node.remove();
  for (const kind of kMailKinds) {
    const label = toggle("mail-" + kind, "mailKind." + kind);
    label.querySelector("input").checked = settings.kinds[kind] !== false;
    kinds.append(label);
  }
  const day = document.getElementById("mail-weekly-day");
  day.replaceChildren();
  for (let d = 0; d < 7; d++) {
    const choice = el("option", null, t("weekday" + d));
    choice.value = String(d);
    day.append(choice);
  }
  day.value = String(settings.weeklyDay);
  document.getElementById("mail-language").value = settings.language;
  const list = document.getElementById("mail-failed");
  list.replaceChildren();
  for (const entry of settings.failed) {
    const time = new Date(entry.created * 1000).toLocaleString(locale());
    list.append(el("li", "warn", t("mailFailed", {time, reason: entry.reason})));
  }
}

async function saveMail(event) {
  event.preventDefault();
  const kinds = {};
  for (const kind of kMailKinds) {
    kinds[kind] = document.querySelector(`#mail-kinds input[name="mail-${kind}"]`).checked;
  }
  try {
    mail.settings = await api("POST", "/api/mail", {kinds,
      weeklyDay: Number(document.getElementById("mail-weekly-day").value),
      language: document.getElementById("mail-language").value});
    renderMail();
    say(t("mailSaved"), "info");
  } catch (error) {
    failed(error);
  }
}

document.getElementById("mail-form").addEventListener("submit", saveMail);

// ---------------------------------------------------------------- start

document.getElementById("signin-form").addEventListener("submit", signIn);
document.getElementById("signout").addEventListener("click", signOut);
document.getElementById("confirm-remove").addEventListener("close", removeConfirmed);
document.getElementById("language").addEventListener("change", (event) => {
  state.lang = TEXTS[event.target.value] ? event.target.value : "en";
  localStorage.setItem("tgLanguage", state.lang);
  applyTexts();
  showGreeting();
  if (state.token) { renderRequests(); renderDevices(); renderMail(); }
});
document.addEventListener("visibilitychange", () => { if (!document.hidden) refresh(); });

applyTexts();
if (state.token) {
  start();
} else {
  document.getElementById("signin").hidden = false;
}

// The Mac's protection, as its Wardend last measured it: each item green, or what the parent
// does about it. An item the Mac could not check says so; it is never shown as protected.
const kProtectionItems = [
  ["standardAccount", "protectionAccountOk", "protectionAccountOpen"],
  ["browserProfile", "protectionProfileOk", "protectionProfileOpen"],
  ["firefoxPolicy", "protectionFirefoxOk", "protectionFirefoxOpen"],
  ["accessibility", "protectionAccessibilityOk", "protectionAccessibilityOpen"],
];

function renderProtection(card, device) {
  if (!card.protection) {
    card.protection = el("section", "protection");
    card.protection.dataset.part = "protection";
    card.health.after(card.protection);
  }
  const child = device.childName || device.name;
  const title = el("h4", null, t("protectionTitle"));
  const p = device.protection;
  if (!p) {
    card.protection.replaceChildren(title, el("p", "protection-none", t("protectionNotReported")));
    return;
  }
  const list = el("ul", "protection-items");
  for (const [key, okText, openText] of kProtectionItems) {
    const value = p[key];
    const kind = value === "protected" ? "ok" : value === "open" ? "bad" : "unknown";
    const text = value === "protected" ? t(okText, {child}) : value === "open" ? t(openText, {child})
      : t("protectionUnknown", {item: t(okText + "Name")});
    const item = el("li", "protection-item " + kind, text);
    item.dataset.item = key;
    list.append(item);
  }
  card.protection.replaceChildren(title, list,
    el("p", "protection-checked", t("protectionChecked", {time: momentText(p.reportedAt, device)})));
}
