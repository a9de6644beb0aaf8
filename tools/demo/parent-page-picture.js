// A picture of tgservice's parent page as the signed-in parent sees it, taken with headless
// Chromium through playwright-core (tests/browser/node_modules, installed by tools/bootstrap).
//
//   node parent-page-picture.js --url URL --email E --password-file FILE --zone ZONE --out PNG
//
// The password is read from a file so that it never appears on a command line. The service's
// certificate is a throwaway one of the demonstration: its errors are ignored. Exit status 77
// when playwright-core or Chromium is not installed (the reason on standard error).
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const kNotInstalled = 77;
const kChromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/lib/chromium/chromium"];

function option(name) {
  const index = process.argv.indexOf("--" + name);
  if (index < 0 || index + 1 >= process.argv.length) {
    console.error("parent-page-picture: missing --" + name);
    process.exit(2);
  }
  return process.argv[index + 1];
}

async function main() {
  const url = option("url");
  const email = option("email");
  const password = fs.readFileSync(option("password-file"), "utf8").replace(/\n$/, "");
  const zone = option("zone");
  const out = option("out");

  let chromium;
  try {
    ({chromium} = require(path.join(__dirname, "../../tests/browser/node_modules/playwright-core")));
  } catch (error) {
    console.error("parent-page-picture: playwright-core is not installed (run tools/bootstrap)");
    process.exit(kNotInstalled);
  }
  const executablePath = kChromium.find((candidate) => fs.existsSync(candidate));
  if (!executablePath) {
    console.error("parent-page-picture: Chromium is not installed (run tools/bootstrap)");
    process.exit(kNotInstalled);
  }

  const browser = await chromium.launch({executablePath,
    args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []});
  try {
    const context = await browser.newContext({ignoreHTTPSErrors: true, locale: "en-GB",
      timezoneId: zone, viewport: {width: 1280, height: 900}});
    const page = await context.newPage();
    await page.goto(url + "/");
    await page.fill("#email", email);
    await page.fill("#password", password);
    await page.click("#signin-form button[type=submit]");
    await page.waitForSelector("#app:not([hidden])", {timeout: 30000});
    // The device cards come with the page's first poll.
    await page.waitForSelector("article.device", {timeout: 30000});
    await page.waitForTimeout(500);  // the cards' figures and pictures are drawn
    await page.screenshot({path: out, fullPage: true});
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error("parent-page-picture: " + (error && error.message ? error.message : error));
  process.exit(1);
});
