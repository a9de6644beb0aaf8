// End-to-end test of tgservice's parent page in headless Chromium, driven by playwright-core.
// Starts tgservice itself over HTTPS on 127.0.0.1 with a throwaway certificate, registers
// parents and Macs through the Macs' own endpoints, and then uses the page as a parent does,
// checking each effect where the Mac sees it. Saves a screenshot of every view at desktop and
// phone width.
//
//   node parent_page_test.js --tgservice PATH --chromium PATH --work DIR --screenshots DIR
//
// Exit status 77 (skipped) when playwright-core or Chromium is not installed (tools/bootstrap
// installs both).
"use strict";

const assert = require("node:assert/strict");
const {spawn, execFileSync} = require("node:child_process");
const fs = require("node:fs");
const https = require("node:https");
const path = require("node:path");
// Plain sequential tests, setting up in the first and tearing down in the last: root-level
// before/after hooks behave differently across the Node.js versions in use (Debian 12 has 18).
const {test} = require("node:test");

const kSkipped = 77;
const kMacPaths = {
  register: "/wp-json/custom-register/register",
  updateDeviceInfo: "/wp-content/plugins/tgdb/updateDeviceInfo.php",
  monitorInfo: "/wp-content/plugins/tgdb/PCMonitorInfo.php",
  extensionRequest: "/wp-content/plugins/tgdb/extensionRequest.php",
  socialLoginAuth: "/wp-json/tgdb/pcSocialLoginAuth",
  socialReg: "/wp-json/tgdb/socialReg",
};
const kDesktop = {width: 1280, height: 900};
const kPhone = {width: 360, height: 780};
const kWait = 15000;  // the page polls every few seconds

function option(name) {
  const index = process.argv.indexOf("--" + name);
  if (index < 0 || index + 1 >= process.argv.length) {
    console.error("missing --" + name);
    process.exit(2);
  }
  return process.argv[index + 1];
}

const options = {
  tgservice: option("tgservice"),
  chromium: option("chromium"),
  work: option("work"),
  screenshots: option("screenshots"),
};

let chromium;
try {
  ({chromium} = require("playwright-core"));
} catch (e) {
  console.log("SKIPPED: playwright-core is not installed in tests/browser (run tools/bootstrap)");
  process.exit(kSkipped);
}
if (!fs.existsSync(options.chromium)) {
  console.log("SKIPPED: Chromium is not installed at " + options.chromium + " (run tools/bootstrap)");
  process.exit(kSkipped);
}

// ---------------------------------------------------------------- tgservice and the Macs

const world = {service: null, port: 0, ca: null, browser: null, log: ""};

function startService() {
  fs.rmSync(options.work, {recursive: true, force: true});
  fs.mkdirSync(options.work, {recursive: true});
  fs.mkdirSync(options.screenshots, {recursive: true});
  const cert = path.join(options.work, "cert.pem");
  const key = path.join(options.work, "key.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
    "-keyout", key, "-out", cert], {stdio: "ignore"});
  world.ca = fs.readFileSync(cert);
  world.service = spawn(options.tgservice, ["--db", path.join(options.work, "service.sqlite"), "--cert", cert,
    "--key", key, "--host", "127.0.0.1", "--port", "0"], {stdio: ["ignore", "pipe", "pipe"]});
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("tgservice did not start:\n" + world.log)), 20000);
    const take = (chunk) => {
      world.log += chunk.toString();
      const match = world.log.match(/tgservice listening on https:\/\/127\.0\.0\.1:(\d+)/);
      if (match && !world.port) {
        world.port = Number(match[1]);
        clearTimeout(timer);
        resolve();
      }
    };
    world.service.stdout.on("data", take);
    world.service.stderr.on("data", take);
    world.service.on("exit", (code) => reject(new Error("tgservice ended (" + code + "):\n" + world.log)));
  });
}

function request(method, requestPath, body, token, extraHeaders) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  const headers = Object.assign({}, extraHeaders || {});
  if (payload !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers["Authorization"] = "Bearer " + token;
  return new Promise((resolve, reject) => {
    const req = https.request({host: "127.0.0.1", port: world.port, path: requestPath, method, headers,
      ca: world.ca, servername: undefined}, (response) => {
      let text = "";
      response.on("data", (chunk) => { text += chunk; });
      response.on("end", () => {
        let json = null;
        try { json = JSON.parse(text); } catch (e) { /* not JSON */ }
        resolve({status: response.statusCode, json, text});
      });
    });
    req.on("error", reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

const mac = (endpoint, body) => request("POST", kMacPaths[endpoint], body).then((r) => r.json);

async function registerParent(firstname, email, password) {
  const answer = await mac("register", {firstname, lastname: "Tester", email, password,
    uuid: "REGISTERING-MAC", role: "C", system: "MacOS"});
  assert.equal(answer.status, "success", JSON.stringify(answer));
  return {userId: answer.data.userId, token: answer.data.accessToken, email, password, firstname};
}

async function registerMac(parent, uuid, childName, deviceName, timezone) {
  const answer = await mac("updateDeviceInfo", {userId: parent.userId, uuid, accessToken: parent.token,
    childName, deviceName, timezone});
  assert.equal(answer.status, "success", JSON.stringify(answer));
  return {dbID: answer.data.dbID, uuid, userId: parent.userId, childName, deviceName};
}

// Wardend's usage report; the answer's policy and verdict.
async function usageReport(device, extra) {
  const answer = await mac("monitorInfo", Object.assign({userId: device.userId, dbID: device.dbID}, extra || {}));
  assert.equal(answer.PCMonitorInfo[0].status, "success", JSON.stringify(answer));
  return answer.PCMonitorInfo[0].data[0];
}

// Wardend's policy request by the Mac's UUID: its status, and its policy as data.
async function policyRequest(uuid) {
  const answer = (await mac("monitorInfo", {uuid, deviceType: "MacOs", permissionStatus: 0})).PCMonitorInfo[0];
  return Object.assign({}, answer, {data: Array.isArray(answer.data) ? answer.data[0] : answer.data});
}

// ---------------------------------------------------------------- the browser

async function newPage(locale) {
  const context = await world.browser.newContext({ignoreHTTPSErrors: true, locale, viewport: kDesktop,
    timezoneId: "Europe/Berlin"});
  const page = await context.newPage();
  page.on("pageerror", (error) => { world.pageErrors.push(String(error)); });
  // A refused request (a wrong password, a missing icon) is logged as well: only scripts count.
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      world.pageErrors.push(message.text());
    }
  });
  await page.goto("https://127.0.0.1:" + world.port + "/");
  return page;
}

// A screenshot at desktop and at phone width: the whole page, or what the window shows (a
// modal dialog).
async function shoot(page, name, fullPage = true) {
  for (const [size, viewport] of [["desktop", kDesktop], ["phone", kPhone]]) {
    await page.setViewportSize(viewport);
    await page.waitForTimeout(150);  // layout settles after the resize
    await page.screenshot({path: path.join(options.screenshots, name + "-" + size + ".png"), fullPage});
    // Nothing may make a phone scroll sideways.
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= viewport.width, name + " is " + width + " pixels wide at " + size + " width");
  }
  await page.setViewportSize(kDesktop);
}

async function signIn(page, parent) {
  await page.fill("#email", parent.email);
  await page.fill("#password", parent.password);
  await page.click("#signin-form button[type=submit]");
  await page.waitForSelector("#app:not([hidden])", {timeout: kWait});
}

const card = (page, device) => page.locator(`article.device[data-device="${device.dbID}"]`);

// ---------------------------------------------------------------- the story

const people = {};

test("tgservice starts, and parents and Macs register through the Macs' endpoints", async () => {
  await startService();
  world.pageErrors = [];
  world.browser = await chromium.launch({executablePath: options.chromium,
    args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []});

  people.anna = await registerParent("Anna", "anna@example.com", "anna's long password");
  people.bernd = await registerParent("Bernd", "bernd@example.org", "bernd's long password");
  people.ben = await registerMac(people.anna, "UUID-BEN-0001", "Ben", "Ben's MacBook Air", "Europe/Berlin");
  people.clara = await registerMac(people.anna, "UUID-CLARA-0002", "Clara", "Family iMac", "America/New_York");
  people.dora = await registerMac(people.bernd, "UUID-DORA-0003", "Dora", "Dora's Mac", "Europe/Berlin");

  // Ben used his Mac for a while; Clara's Mac lost its block lists and reported it.
  const now = Math.floor(Date.now() / 1000);
  // Ben's Mac missed its message window for a moment and repaired it.
  await usageReport(people.ben, {lastUsed: now - 50, permissionStatus: 1});
  await usageReport(people.ben, {lastUsed: now - 10, permissionStatus: 0});
  await usageReport(people.clara, {permissionStatus: 2});
  // Clara has a break after a minute of use, and used her Mac for more than that.
  const policy = await request("POST", "/api/devices/" + people.clara.dbID + "/policy",
    {break_after: 1, mandatoryBreakDuration: 5}, people.anna.token);
  assert.equal(policy.status, 200, policy.text);
  for (let moment = now - 75; moment <= now - 5; moment += 10) await usageReport(people.clara, {lastUsed: moment});
  await usageReport(people.dora, {});
});

// tgservice ends with this process in any case.
process.on("exit", () => { if (world.service) world.service.kill("SIGKILL"); });

test("the sign-in page loads its script and style sheet and shows no error", async () => {
  const page = await newPage("en-GB");
  await page.waitForSelector("#signin:not([hidden])");
  assert.equal(await page.locator("#signin h2").textContent(), "Sign in");
  await shoot(page, "01-signin");
  await page.fill("#email", people.anna.email);
  await page.fill("#password", "not the password");
  await page.click("#signin-form button[type=submit]");
  await page.waitForSelector("#message:not([hidden])");
  assert.match(await page.locator("#message").textContent(), /wrong/);
  await page.context().close();
});

test("a parent signs in and sees each Mac with its child, state and health", async () => {
  const page = await newPage("en-GB");
  await signIn(page, people.anna);
  await page.waitForSelector("article.device", {timeout: kWait});
  assert.equal(await page.locator("article.device").count(), 2);
  const ben = card(page, people.ben);
  assert.equal(await ben.locator(".child-name").textContent(), "Ben");
  assert.equal(await ben.locator(".device-name").textContent(), "Ben's MacBook Air");
  assert.match(await ben.locator(".chips").textContent(), /Online/);
  assert.match(await ben.locator(".chips").textContent(), /Monitoring on/);
  assert.match(await ben.locator(".health").textContent(),
    /Installation complete\. Repaired (\d{1,2} \S+, )?\d\d:\d\d \(missing were: setup application or message window\)/);
  const clara = card(page, people.clara);
  assert.match(await clara.locator(".health").textContent(), /incomplete: block lists since (\d{1,2} \S+, )?\d\d:\d\d/);
  assert.match(await clara.locator(".chips").textContent(), /Break/);
  assert.match(await clara.locator(".lane-break .lane-detail").textContent(), /^\d\d:\d\d–\d\d:\d\d$/);
  assert.equal(await ben.locator(".bar-column").count(), 7);
  assert.equal(await ben.locator(".bar-column.today .bar-value").textContent(), "0:01");
  assert.ok((await ben.locator(".lane").count()) >= 5);
  // Bernd's Mac is not among Anna's.
  assert.equal(await page.locator("text=Dora").count(), 0);
  await shoot(page, "02-devices");
  await page.context().close();
});

test("a switch changed on the page reaches the Mac with its next usage report", async () => {
  const page = await newPage("en-GB");
  await signIn(page, people.anna);
  const ben = card(page, people.ben);
  await ben.locator("summary").click();
  await ben.locator("input[name=mainswitch_gaming]").check();
  await ben.locator("input[name=daily_allowance]").fill("90");
  await ben.locator("input[name=screen_off_start]").fill("20:30");
  await ben.locator("input[name=screen_off_stop]").fill("06:45");
  await shoot(page, "03-settings");
  await ben.locator("button[type=submit]").click();
  await ben.locator(".pending:not([hidden])").waitFor({timeout: kWait});
  assert.match(await ben.locator(".pending").textContent(), /next usage report/);
  await shoot(page, "04-change-waiting");

  // The policy request shows the change and leaves it waiting; the usage report delivers it.
  const policy = await policyRequest(people.ben.uuid);
  assert.equal(policy.data.mainswitch_gaming, true);
  assert.equal(policy.data.screen_off_start, 20 * 60 + 30);
  assert.equal(policy.data.screen_off_stop, 6 * 60 + 45);
  const report = await usageReport(people.ben);
  assert.equal(report.parameter_modified, true);
  assert.equal(report.mainswitch_gaming, true);
  assert.equal((await usageReport(people.ben)).parameter_modified, false);
  // The page notices without a reload that the Mac has it.
  await ben.locator(".pending[hidden]").waitFor({state: "attached", timeout: kWait});
  assert.match(await ben.locator(".allowance-text").textContent(), /of 1 h 30 min/);
  assert.equal(await ben.locator(".lane-bedtime .lane-detail").textContent(), "20:30–06:45");

  // The main switch with its timer: free time for half an hour, then monitoring again.
  await ben.locator("input[name=free_time]").check();
  await ben.locator("input[name=mainswitch_timer]").fill("30");
  await ben.locator("button[type=submit]").click();
  await ben.locator(".chip.free").waitFor({timeout: kWait});
  // A free time that ends after midnight names its day as well ("until 16 Dec, 00:25").
  assert.match(await ben.locator(".chip.free").textContent(),
               /Free time: monitoring off\s*until (\d{1,2} \S+, )?\d\d:\d\d/);
  const free = await usageReport(people.ben);
  assert.equal(free.monitor_active, false);
  assert.equal(free.mainswitch_timer, 30);
  await shoot(page, "04b-free-time");
  await ben.locator("input[name=free_time]").uncheck();
  await ben.locator("button[type=submit]").click();
  await ben.locator(".chip.ok", {hasText: "Monitoring on"}).waitFor({timeout: kWait});
  assert.equal((await usageReport(people.ben)).monitor_active, true);
  await page.context().close();
});

test("a request for more time appears without a reload and one click allows it", async () => {
  const page = await newPage("en-GB");
  await signIn(page, people.anna);
  const asked = await mac("extensionRequest", {dbID: people.ben.dbID, type: "extension"});
  assert.equal(asked.data.extension_request, "RQ");
  const item = page.locator("li.request.extension");
  await item.waitFor({timeout: kWait});
  assert.match(await item.textContent(), /Ben asks for more time.*Ben's MacBook Air/);
  await shoot(page, "05-request");
  await item.locator("button[data-decision=AL]").click();
  await item.waitFor({state: "detached", timeout: kWait});
  const answer = await mac("extensionRequest", {dbID: people.ben.dbID, type: "extension"});
  assert.equal(answer.data.extension_request, "AL");
  await page.context().close();
});

test("a social login waiting for approval shows the Mac's name and is approved with one click", async () => {
  const page = await newPage("en-GB");
  await signIn(page, people.anna);
  const asked = await mac("socialLoginAuth", {email: people.anna.email, uuid: people.ben.uuid, role: "C"});
  assert.equal(asked.status, "success", JSON.stringify(asked));
  assert.equal((await mac("socialReg", {user_id: people.anna.userId, uuid: people.ben.uuid, role: "C"})).status,
    "failure");
  const item = page.locator("li.request.social");
  await item.waitFor({timeout: kWait});
  assert.match(await item.textContent(), /Ben's MacBook Air/);
  await shoot(page, "06-social-login");
  await item.locator("button[data-decision=AL]").click();
  await item.waitFor({state: "detached", timeout: kWait});
  const login = await mac("socialReg", {user_id: people.anna.userId, uuid: people.ben.uuid, role: "C"});
  assert.equal(login.status, "success", JSON.stringify(login));
  await page.context().close();
});

test("a second parent sees only their own Mac and cannot read or change the first parent's", async () => {
  const page = await newPage("en-GB");
  await signIn(page, people.bernd);
  await page.waitForSelector("article.device", {timeout: kWait});
  assert.equal(await page.locator("article.device").count(), 1);
  assert.equal(await page.locator(".child-name").textContent(), "Dora");
  await shoot(page, "07-second-parent");

  // With Bernd's own token, straight to the parent API: Anna's Mac is not there for him.
  const token = await page.evaluate(() => sessionStorage.getItem("tgToken"));
  assert.ok(token);
  const target = "/api/devices/" + people.ben.dbID;
  for (const [method, where, body] of [["GET", target], ["GET", target + "/usage"],
    ["POST", target + "/policy", {mainswitch_gaming: false}], ["POST", target + "/delete", {}],
    ["DELETE", target]]) {
    const answer = await request(method, where, body, token);
    assert.equal(answer.status, 404, method + " " + where + ": " + answer.text);
  }
  const asked = await mac("extensionRequest", {dbID: people.clara.dbID, type: "extension"});
  assert.equal(asked.data.extension_request, "RQ");
  const list = (await request("GET", "/api/extensions", undefined, token)).json.data;
  assert.equal(list.length, 0);
  const annas = (await request("GET", "/api/extensions", undefined, people.anna.token)).json.data;
  const open = annas.find((e) => e.state === "RQ");
  assert.ok(open, JSON.stringify(annas));
  assert.equal((await request("POST", "/api/extensions/" + open.id, {decision: "AL"}, token)).status, 404);
  assert.equal((await mac("extensionRequest", {dbID: people.clara.dbID, type: "extension"})).data.extension_request,
    "RQ");
  const socials = (await request("GET", "/api/social-logins", undefined, token)).json.data;
  assert.equal(socials.length, 0);

  // Anna's Mac is as Anna left it.
  const policy = await policyRequest(people.ben.uuid);
  assert.equal(policy.status, "success");
  assert.equal(policy.data.mainswitch_gaming, true);
  assert.equal(policy.data.user_id, people.anna.userId);
  await page.context().close();
});

test("the page in German", async () => {
  const page = await newPage("de-DE");
  await page.waitForSelector("#signin:not([hidden])");
  assert.equal(await page.locator("#signin h2").textContent(), "Anmelden");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
  await shoot(page, "08-de-signin");
  await signIn(page, people.anna);
  await page.waitForSelector("article.device", {timeout: kWait});
  assert.equal(await page.locator("#requests-panel h2").textContent(), "Wartet auf Sie");
  const ben = card(page, people.ben);
  assert.match(await ben.locator(".chips").textContent(), /Überwachung an/);
  assert.match(await ben.locator(".allowance-text").textContent(), /Heute genutzt/);
  await ben.locator("summary").click();
  assert.equal(await ben.locator("legend").first().textContent(), "Sperren");
  await shoot(page, "09-de-devices");
  // The language can be switched on the page and is kept.
  await page.selectOption("#language", "en");
  assert.equal(await page.locator("#requests-panel h2").textContent(), "Waiting for you");
  await page.context().close();
});

test("removing a Mac asks first and then the Mac is no longer registered", async () => {
  const page = await newPage("en-GB");
  await signIn(page, people.anna);
  const clara = card(page, people.clara);
  await clara.waitFor({timeout: kWait});
  await clara.locator("button.remove").click();
  await page.waitForSelector("#confirm-remove[open]");
  assert.match(await page.locator("#confirm-remove-text").textContent(), /Family iMac/);
  await shoot(page, "10-remove-confirm", false);
  // Cancelling keeps it.
  await page.click("#confirm-remove button[value=cancel]");
  assert.equal((await policyRequest(people.clara.uuid)).status, "success");
  await clara.locator("button.remove").click();
  await page.click("#confirm-remove-button");
  await clara.waitFor({state: "detached", timeout: kWait});
  assert.equal(await page.locator("article.device").count(), 1);
  const answer = await policyRequest(people.clara.uuid);
  assert.equal(answer.status, "failure");
  assert.equal(answer.errorMessage, "not registered");
  await shoot(page, "11-after-remove");
  // Signing out forgets the token.
  await page.click("#signout");
  await page.waitForSelector("#signin:not([hidden])");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("tgToken")), null);
  await page.context().close();
});

// A Mac with a device key proves its requests; what someone else sends in its name is refused
// and shown to the parent, and a Mac without a key says it cannot prove itself yet.
test("a Mac with a device key shows the requests refused in its name", async () => {
  const crypto = require("node:crypto");
  const {publicKey, privateKey} = crypto.generateKeyPairSync("ed25519");
  // The raw key is the end of its DER form.
  const publicHex = publicKey.export({format: "der", type: "spki"}).subarray(-32).toString("hex");
  const registered = await request("POST", kMacPaths.updateDeviceInfo, {userId: people.anna.userId,
    uuid: "UUID-EVA-0004", accessToken: people.anna.token, childName: "Eva", deviceName: "Eva's Mac",
    timezone: "Europe/Berlin"}, null, {"X-TG-Device-Key": publicHex});
  assert.equal(registered.json.status, "success", registered.text);
  const eva = {dbID: registered.json.data.dbID, userId: people.anna.userId};
  const report = JSON.stringify({userId: eva.userId, dbID: eva.dbID, lastUsed: Math.floor(Date.now() / 1000)});
  // Signed as Wardend signs: a label, the method, the path and the time on a line each, then the body.
  const time = Math.floor(Date.now() / 1000);
  const text = "tallyguard-request-1\nPOST\n" + kMacPaths.monitorInfo + "\n" + time + "\n" + report;
  const signature = crypto.sign(null, Buffer.from(text), privateKey).toString("hex");
  const signedAnswer = await request("POST", kMacPaths.monitorInfo, JSON.parse(report), null,
    {"X-TG-Time": String(time), "X-TG-Signature": signature});
  assert.equal(signedAnswer.status, 200, signedAnswer.text);
  const unsigned = await request("POST", kMacPaths.monitorInfo, JSON.parse(report));
  assert.equal(unsigned.status, 401, unsigned.text);

  const page = await newPage("en-GB");
  await signIn(page, people.anna);
  const evaCard = card(page, eva);
  await evaCard.waitFor({timeout: kWait});
  assert.match(await evaCard.locator(".chips").textContent(), /Online/);
  assert.doesNotMatch(await evaCard.locator(".chips").textContent(), /cannot prove/);
  assert.match(await evaCard.locator(".health").textContent(),
    /Refused requests in this Mac's name:.*(\d{1,2} \S+, )?\d\d:\d\d – unsigned/);
  assert.match(await card(page, people.ben).locator(".chips").textContent(), /cannot prove it is this Mac yet/);
  await shoot(page, "12-device-key");
  await page.context().close();
});

// The family's week: a weekend allowance set on the page reaches the Mac on its own day, bonus
// time given with one click counts for today at once, and the holidays are listed.
test("a weekend allowance and bonus time set on the page reach the Mac and are counted", async () => {
  people.dora = await registerMac(people.anna, "UUID-DORA-0004", "Dora", "Dora's MacBook", "Europe/Berlin");
  const page = await newPage("en-GB");
  await signIn(page, people.anna);
  const dora = card(page, people.dora);
  await dora.waitFor({timeout: kWait});
  // An hour every day in the settings.
  await dora.locator("details.settings summary").click();
  await dora.locator("input[name=daily_allowance]").fill("60");
  await dora.locator("button[type=submit]").click();
  await dora.locator(".allowance-text", {hasText: "of 1 h 00 min"}).waitFor({timeout: kWait});

  // Three hours on Saturday and Sunday: "same every day" is the simple view until unticked.
  await dora.locator("button.week-plan-toggle").click();
  assert.equal(await dora.locator("input[name=same_every_day]").isChecked(), true);
  assert.equal(await dora.locator(".day-table").isHidden(), true);
  await dora.locator("input[name=same_every_day]").uncheck();
  assert.equal(await dora.locator("input[name='monday.daily_allowance']").inputValue(), "60");
  await dora.locator("input[name='saturday.daily_allowance']").fill("180");
  await dora.locator("input[name='sunday.daily_allowance']").fill("180");
  await dora.locator("input[name=holiday_first]").fill("2027-07-22");
  await dora.locator("input[name=holiday_last]").fill("2027-08-31");
  await dora.locator("button.save-week").click();
  await dora.locator(".week-day").nth(5).filter({hasText: "of 3 h 00 min"}).waitFor({timeout: kWait});
  assert.match(await dora.locator(".week-day").nth(0).textContent(), /of 1 h 00 min/);
  await dora.locator("button.add-holiday").click();
  await dora.locator("li.holiday").waitFor({timeout: kWait});
  assert.match(await dora.locator("li.holiday").textContent(), /22 Jul 2027.*31 Aug 2027/);
  await shoot(page, "13-week-plan");

  // The Mac gets its own day's values and the week.
  const weekday = new Intl.DateTimeFormat("en-GB", {timeZone: "Europe/Berlin", weekday: "long"}).format(new Date());
  const weekend = weekday === "Saturday" || weekday === "Sunday";
  let policy = await usageReport(people.dora, {lastUsed: Math.floor(Date.now() / 1000)});
  assert.equal(policy.daily_allowance, weekend ? 180 : 60);
  assert.equal(policy.week.days.saturday.daily_allowance, 180);
  assert.equal(policy.week.days.monday.daily_allowance, 60);
  assert.deepEqual(policy.week.holidays, {"20270722": "20270831"});

  // Half an hour more today, with one click: the Mac's next report has it, and the page counts it.
  await dora.locator("button.bonus-button", {hasText: "+30 min"}).click();
  await dora.locator(".bonus-text", {hasText: "Bonus time today: 30 min"}).waitFor({timeout: kWait});
  const limit = weekend ? "3 h 30 min" : "1 h 30 min";
  await dora.locator(".allowance-text", {hasText: "of " + limit}).waitFor({timeout: kWait});
  await dora.locator(".week-day.today .chip", {hasText: "+30 min bonus"}).waitFor({timeout: kWait});
  policy = await usageReport(people.dora);
  assert.equal(policy.daily_allowance, (weekend ? 180 : 60) + 30);
  assert.equal(policy.parameter_modified, true);
  await shoot(page, "14-bonus-time");
  await page.context().close();
});

// ---------------------------------------------------------------- e-mail

// A second tgservice that sends e-mail through a real SMTP server (aiosmtpd, STARTTLS), with
// its clock ten times as fast so that a request expires within seconds.
const mailWorld = {smtp: null, service: null, port: 0, out: null, log: ""};

function freePort() {
  const net = require("node:net");
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

function waitForLine(child, pattern, what) {
  let log = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(what + " did not start:\n" + log)), 20000);
    const take = (chunk) => {
      log += chunk.toString();
      mailWorld.log += chunk.toString();
      const match = log.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    };
    child.stdout.on("data", take);
    child.stderr.on("data", take);
  });
}

async function startMailService() {
  const cert = path.join(options.work, "cert.pem");
  const key = path.join(options.work, "key.pem");
  mailWorld.out = path.join(options.work, "smtp");
  fs.mkdirSync(mailWorld.out, {recursive: true});
  mailWorld.smtp = spawn("/usr/bin/python3", ["-W", "ignore",
    path.join(__dirname, "..", "..", "service", "testing", "smtp_test_server.py"),
    "--cert", cert, "--key", key, "--out", mailWorld.out], {stdio: ["ignore", "pipe", "pipe"]});
  const smtpPort = Number((await waitForLine(mailWorld.smtp, /port (\d+)/, "the SMTP server"))[1]);
  mailWorld.port = await freePort();
  mailWorld.service = spawn(options.tgservice, ["--db", path.join(options.work, "mail.sqlite"),
    "--cert", cert, "--key", key, "--host", "127.0.0.1", "--port", String(mailWorld.port),
    "--time-scale", "0.1", "--smtp", "smtp://127.0.0.1:" + smtpPort, "--smtp-ca", cert,
    "--mail-from", "alerts@example.org", "--public-url", "https://127.0.0.1:" + mailWorld.port],
  {stdio: ["ignore", "pipe", "pipe"]});
  await waitForLine(mailWorld.service, /tgservice listening on/, "tgservice with e-mail");
}

// The same request to the e-mail tgservice.
async function mailRequest(method, requestPath, body, token) {
  const port = world.port;
  world.port = mailWorld.port;
  try {
    return await request(method, requestPath, body, token);
  } finally {
    world.port = port;
  }
}

// The received e-mail number n (from 1), as the mail library read it, once it has arrived.
async function receivedMail(n) {
  const file = path.join(mailWorld.out, n + ".json");
  for (let i = 0; i < 150 && !fs.existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(fs.existsSync(file), "e-mail " + n + " did not arrive:\n" + mailWorld.log);
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

test("the parent decides a request from its e-mail and turns e-mails off from it", async () => {
  await startMailService();
  const anna = await mailRequest("POST", kMacPaths.register, {firstname: "Anna", lastname: "Tester",
    email: "anna@example.com", password: "anna's long password", uuid: "REGISTERING-MAC", role: "C",
    system: "MacOS"});
  const parent = {userId: anna.json.data.userId, token: anna.json.data.accessToken,
    email: "anna@example.com", password: "anna's long password"};
  const registered = await mailRequest("POST", kMacPaths.updateDeviceInfo, {userId: parent.userId,
    uuid: "UUID-MAIL-0001", accessToken: parent.token, childName: "Ben <i>Ü</i>",
    deviceName: "Ben's MacBook Air", timezone: "Europe/Berlin"});
  const dbID = registered.json.data.dbID;
  const ask = async () =>
    (await mailRequest("POST", kMacPaths.extensionRequest, {dbID, type: "extension"})).json.data.extension_request;
  assert.equal(await ask(), "RQ");

  const first = await receivedMail(1);
  assert.equal(first.subject, "Ben <i>Ü</i> asks for more time");
  const links = first.links.filter((link) => link.includes("/mail/decide/"));
  assert.equal(links.length, 4);
  const context = await world.browser.newContext({ignoreHTTPSErrors: true, locale: "en-GB", viewport: kDesktop});
  const page = await context.newPage();
  page.on("pageerror", (error) => { world.pageErrors.push(String(error)); });
  // The e-mail as a mail client shows it.
  await page.setContent(first.parts.find((p) => p.type === "text/html").content);
  await shoot(page, "20-mail-request");

  // Opening the link decides nothing; its one button does.
  await page.goto(links[1]);
  assert.equal(await page.locator("#mail-title").textContent(), "Confirm your decision");
  assert.equal(await page.locator("#mail-confirm").textContent(), "Allow 30 min");
  await shoot(page, "21-mail-confirm");
  assert.equal(await ask(), "RQ");
  await page.click("#mail-confirm");
  await page.waitForSelector("text=Decided: allowed, 30 min more.");
  assert.equal(await ask(), "AL");
  await shoot(page, "22-mail-decided");
  // Used again, or another of its buttons: decided already.
  for (const link of [links[1], links[3]]) {
    await page.goto(link);
    assert.equal(await page.locator("#mail-title").textContent(), "This request was decided already.");
    assert.equal(await page.locator("#mail-confirm").count(), 0);
  }

  // The next request's e-mail, left until the request is over (18 seconds at this clock).
  for (let i = 0; i < 300 && (await ask()) !== "RQ"; i++) await new Promise((r) => setTimeout(r, 200));
  const second = await receivedMail(2);
  const later = second.links.find((link) => link.endsWith("/15"));
  await new Promise((r) => setTimeout(r, 19000));
  await page.goto(later);
  assert.equal(await page.locator("#mail-title").textContent(), "This request has expired.");
  await shoot(page, "23-mail-expired");

  // Unsubscribing from the e-mail needs no login; the parent page shows the kind turned off.
  await page.goto(first.links[first.links.length - 1]);
  await page.click("#mail-confirm");
  await page.waitForSelector("text=Done: you will no longer receive these e-mails.");
  await page.goto("https://127.0.0.1:" + mailWorld.port + "/");
  await signIn(page, parent);
  await page.waitForSelector("#mail-form:not([hidden])", {timeout: kWait});
  assert.equal(await page.locator('input[name="mail-request"]').isChecked(), false);
  assert.equal(await page.locator('input[name="mail-weekly"]').isChecked(), true);
  await page.locator('input[name="mail-request"]').check();
  await page.selectOption("#mail-weekly-day", "5");
  await page.click("#mail-form button[type=submit]");
  await page.waitForSelector("text=The e-mail settings are saved.");
  const settings = (await mailRequest("GET", "/api/mail", undefined, parent.token)).json.data;
  assert.deepEqual([settings.kinds.request, settings.weeklyDay], [true, 5]);
  await page.locator("#mail-panel").scrollIntoViewIfNeeded();
  await shoot(page, "24-mail-settings");
  await context.close();
  // The log shows the links' paths without their tokens, which are secrets.
  assert.match(mailWorld.log, /GET \/mail\/decide\/\*\/30 200 success/);
  assert.doesNotMatch(mailWorld.log, new RegExp(links[1].split("/")[5]));
  mailWorld.service.kill("SIGTERM");
  mailWorld.smtp.kill("SIGTERM");
});

// The Mac's protection, reported by its Wardend through a signed request of its own: the
// parent sees each item green or what to do about it, in English and in German.
test("a Mac's protection card says in plain words what the parent must do", async () => {
  const crypto = require("node:crypto");
  const {publicKey, privateKey} = crypto.generateKeyPairSync("ed25519");
  const publicHex = publicKey.export({format: "der", type: "spki"}).subarray(-32).toString("hex");
  const registered = await request("POST", kMacPaths.updateDeviceInfo, {userId: people.anna.userId,
    uuid: "UUID-SAM-0005", accessToken: people.anna.token, childName: "Sam", deviceName: "Sam's Mac",
    timezone: "Europe/Berlin"}, null, {"X-TG-Device-Key": publicHex});
  assert.equal(registered.json.status, "success", registered.text);
  const sam = {dbID: registered.json.data.dbID, userId: people.anna.userId};
  const protectionPath = "/wp-content/plugins/tgdb/macProtection.php";
  const report = JSON.stringify({userId: sam.userId, dbID: sam.dbID, firefoxPolicy: "protected",
    browserProfile: "open", standardAccount: "open", accessibility: "unknown"});
  const time = Math.floor(Date.now() / 1000);
  const text = "tallyguard-request-1\nPOST\n" + protectionPath + "\n" + time + "\n" + report;
  const signature = crypto.sign(null, Buffer.from(text), privateKey).toString("hex");
  const answer = await request("POST", protectionPath, JSON.parse(report), null,
    {"X-TG-Time": String(time), "X-TG-Signature": signature});
  assert.equal(answer.status, 200, answer.text);
  // Unsigned, it is refused.
  assert.equal((await request("POST", protectionPath, JSON.parse(report))).status, 401);

  const page = await newPage("en-GB");
  await signIn(page, people.anna);
  const samCard = card(page, sam);
  await samCard.waitFor({timeout: kWait});
  const item = (name) => samCard.locator(`.protection-item[data-item="${name}"]`);
  assert.equal(await samCard.locator(".protection h4").textContent(), "Protection");
  assert.equal(await item("standardAccount").textContent(),
    "Sam's account is an administrator: Sam can switch Tallyguard off. Make it a standard account in System Settings > Users & Groups.");
  assert.equal(await item("browserProfile").textContent(),
    "Browser protection is not approved yet: open System Settings > Privacy & Security > Profiles");
  assert.equal(await item("firefoxPolicy").textContent(), "Firefox keeps secure DNS off.");
  assert.match(await item("firefoxPolicy").getAttribute("class"), /\bok\b/);
  // What the Mac could not check is never shown as protected.
  assert.equal(await item("accessibility").textContent(), "Accessibility: the Mac could not check this.");
  assert.doesNotMatch(await item("accessibility").getAttribute("class"), /\bok\b/);
  // A Mac that has not reported yet says so.
  assert.equal(await card(page, people.ben).locator(".protection").textContent(),
    "ProtectionThe Mac has not reported its protection yet.");
  await samCard.scrollIntoViewIfNeeded();
  await shoot(page, "15-protection");
  await page.context().close();

  const german = await newPage("de-DE");
  await signIn(german, people.anna);
  const samDe = card(german, sam);
  await samDe.waitFor({timeout: kWait});
  assert.equal(await samDe.locator(".protection h4").textContent(), "Schutz");
  assert.match(await samDe.locator('.protection-item[data-item="standardAccount"]').textContent(),
    /^Das Konto von Sam ist ein Administrator: Sam kann Tallyguard ausschalten\./);
  assert.match(await samDe.locator('.protection-item[data-item="browserProfile"]').textContent(),
    /Datenschutz & Sicherheit > Profile$/);
  await shoot(german, "16-de-protection");
  await german.context().close();
});

test("social logins asked again and again from one address are refused together with one click", async () => {
  const page = await newPage("en-GB");
  await signIn(page, people.anna);
  for (const uuid of ["STRANGER-MAC-1", "STRANGER-MAC-2"]) {
    const asked = await mac("socialLoginAuth", {email: people.anna.email, uuid, role: "C"});
    assert.equal(asked.status, "success", JSON.stringify(asked));
  }
  const strangers = page.locator("li.request.social", {hasText: "STRANGER"});
  await strangers.nth(1).waitFor({timeout: kWait});
  assert.match(await strangers.first().textContent(), /from the address 127\.0\.0\.1 \(2 waiting\)/);
  const dismiss = strangers.first().locator("button.dismiss-address");
  assert.equal(await dismiss.textContent(), "Refuse all from this address");
  await shoot(page, "17-social-logins-from-one-address");
  await dismiss.click();
  await strangers.first().waitFor({state: "detached", timeout: kWait});
  assert.equal(await strangers.count(), 0);
  const socials = (await request("GET", "/api/social-logins", undefined, people.anna.token)).json.data;
  assert.deepEqual(socials.filter((s) => s.uuid.startsWith("STRANGER")).map((s) => s.state), ["RE", "RE"]);
  await page.context().close();
});

test("the page ran without a script error", async () => {
  for (const child of [mailWorld.service, mailWorld.smtp]) {
    if (child) child.kill("SIGTERM");
  }
  assert.deepEqual(world.pageErrors, []);
  await world.browser.close();
  world.service.removeAllListeners("exit");
  world.service.kill("SIGTERM");
});
