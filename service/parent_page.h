// The parent page: one HTML file with its script and style sheet served beside it (the page
// allows no inline script or style), using the parent API from the browser. Every value from
// the service is put into the page as text, never as markup.
#pragma once

#include <string_view>

namespace tgservice {

inline constexpr std::string_view kPageScriptPath = "/parent.js";
inline constexpr std::string_view kPageStylePath = "/parent.css";

inline constexpr std::string_view kParentPage = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallyguard parent page</title>
<link rel="stylesheet" href="/parent.css"></head>
<body>
<h1>Tallyguard</h1>
<p id="message" class="error"></p>
<form id="login">
  <label>E-mail <input id="email" type="email" autocomplete="username"></label><br>
  <label>Password <input id="password" type="password" autocomplete="current-password"></label><br>
  <button type="submit">Sign in</button>
</form>
<div id="main" hidden>
  <button id="refresh">Refresh</button> <button id="logout">Sign out</button>
  <h2>Requests</h2><div id="requests"></div>
  <h2>Devices</h2><div id="devices"></div>
</div>
<script src="/parent.js"></script>
</body></html>
)html";

inline constexpr std::string_view kParentStyle =
    R"css(body{font-family:sans-serif;max-width:60em;margin:1em auto;padding:0 1em}
section{border:1px solid #ccc;border-radius:6px;padding:.5em 1em;margin:1em 0}
label{display:inline-block;min-width:16em}
input[type=number]{width:6em}
.error{color:#b00}
)css";

inline constexpr std::string_view kParentScript = R"js("use strict";
const flags = ["monitor_active","device_active","mainswitch_gaming","mainswitch_youtube",
  "mainswitch_socialmedia","is_school_device","extensionAutoAllowed"];
const numbers = ["daily_allowance","break_after","mandatoryBreakDuration","mainswitch_timer",
  "screen_off_start","screen_off_stop","school_hour_start","school_hour_stop",
  "mainSwitchAutoOnTime","mainSwitchAutoOffTime"];
let token = sessionStorage.getItem("tgToken");
const el = (tag, text) => { const e = document.createElement(tag); if (text !== undefined) e.textContent = text; return e; };
function say(text) { document.getElementById("message").textContent = text || ""; }
async function api(method, path, body) {
  const response = await fetch(path, {method, headers: {"Content-Type": "application/json",
    "Authorization": "Bearer " + token}, body: body === undefined ? undefined : JSON.stringify(body)});
  const answer = await response.json().catch(() => ({status: "failure", errorMessage: "no answer"}));
  if (answer.status !== "success") throw new Error(answer.errorMessage || "failure");
  return answer.data;
}
function deviceSection(device) {
  const s = el("section");
  s.append(el("h3", device.name + " (" + device.childName + ")"));
  const u = device.usage, v = device.verdict;
  s.append(el("p", "Used today: " + Math.round(u.usedSeconds / 60) + " min; continuous: " +
    Math.round(u.stretchSeconds / 60) + " min; allowed: " + v.allowed +
    (v.mandatoryBreakAllowed ? "" : " (break)") + (v.cumulativeAllowed ? "" : " (allowance used up)")));
  const form = el("form");
  for (const key of flags) {
    const label = el("label", key + " "); const input = el("input"); input.type = "checkbox";
    input.name = key; input.checked = !!device.policy[key]; label.append(input);
    form.append(label, el("br"));
  }
  for (const key of numbers) {
    const label = el("label", key + " (minutes) "); const input = el("input"); input.type = "number";
    input.name = key; input.value = device.policy[key] === null ? "" : device.policy[key];
    label.append(input); form.append(label, el("br"));
  }
  const save = el("button", "Save"); save.type = "submit"; form.append(save);
  form.addEventListener("submit", async (event) => {
    event.preventDefault(); const changes = {};
    for (const key of flags) changes[key] = form.elements[key].checked;
    for (const key of numbers) { const t = form.elements[key].value;
      changes[key] = t === "" ? (key === "mandatoryBreakDuration" ? 0 : null) : Number(t); }
    try { await api("POST", "/api/devices/" + device.id + "/policy", changes); say("Saved."); load(); }
    catch (e) { say(e.message); }
  });
  const remove = el("button", "Remove this device");
  remove.addEventListener("click", async () => {
    if (!confirm("Remove " + device.name + "?")) return;
    try { await api("POST", "/api/devices/" + device.id + "/delete"); load(); } catch (e) { say(e.message); }
  });
  s.append(form, remove);
  return s;
}
function requestRow(text, path) {
  const p = el("p", text + " ");
  for (const [caption, decision] of [["Allow", "AL"], ["Refuse", "RE"]]) {
    const b = el("button", caption);
    b.addEventListener("click", async () => {
      try { await api("POST", path, {decision}); load(); } catch (e) { say(e.message); }
    });
    p.append(b, " ");
  }
  return p;
}
async function load() {
  try {
    const devices = await api("GET", "/api/devices");
    const names = {}; for (const d of devices) names[d.id] = d.name;
    const list = document.getElementById("devices"); list.replaceChildren(...devices.map(deviceSection));
    const requests = document.getElementById("requests"); requests.replaceChildren();
    for (const e of await api("GET", "/api/extensions"))
      if (e.state === "RQ" && e.open) requests.append(requestRow("More time for " + (names[e.deviceId] || "a device"), "/api/extensions/" + e.id));
    for (const s of await api("GET", "/api/social-logins"))
      if (s.state === "RQ") requests.append(requestRow("Sign-in of a Mac (" + s.uuid + ")", "/api/social-logins/" + s.id));
    document.getElementById("login").hidden = true; document.getElementById("main").hidden = false;
  } catch (e) { say(e.message); }
}
document.getElementById("login").addEventListener("submit", async (event) => {
  event.preventDefault();
  const response = await fetch("/api/login", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({email: document.getElementById("email").value, password: document.getElementById("password").value})});
  const answer = await response.json().catch(() => ({}));
  if (answer.status !== "success") { say("Sign-in failed."); return; }
  token = answer.data.accessToken; sessionStorage.setItem("tgToken", token);
  document.getElementById("password").value = ""; say(""); load();
});
document.getElementById("refresh").addEventListener("click", load);
document.getElementById("logout").addEventListener("click", async () => {
  try { await api("POST", "/api/logout"); } catch (e) {}
  sessionStorage.removeItem("tgToken"); location.reload();
});
if (token) load();
)js";

}  // namespace tgservice
