// Browser plumbing for the end-to-end test: the settings that
// scripts/browser-test hands over, one headless Chromium for the whole run,
// screenshots, and small bounded waits.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

function env(name, fallback = "") {
  const v = process.env[name];
  return v === undefined || v === "" ? fallback : v;
}

export const settings = {
  consoleUrl: env("QP_CONSOLE_URL", "http://127.0.0.1:8082"),
  // Origin of the sandbox's dashboard and payment pages; empty when the
  // sandbox is not running, and then skipReason says why.
  sandboxPages: env("QP_SANDBOX_PAGES"),
  skipReason: env("QP_SANDBOX_SKIP", "the sandbox gateway is not running (QP_SANDBOX_PAGES is not set)"),
  merchantId: env("QP_MERCHANT_ID", "10012345678"),
  shotsDir: env("QP_SHOTS_DIR", path.resolve("build/browser-shots")),
  chromium: env("CHROMIUM", "/usr/bin/chromium"),
  // Where the browser's throwaway profile goes (the script's scratch
  // directory, which it removes even when the run is cut short).
  scratch: env("QP_BROWSER_TMP", os.tmpdir()),
};

// Flags for a quiet, self-contained browser: nothing fetched on its own,
// nothing remembered between runs. Playwright adds --no-sandbox itself.
const FLAGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launch() {
  const profile = fs.mkdtempSync(path.join(settings.scratch, "profile-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: settings.chromium,
      headless: true,
      args: FLAGS,
      viewport: { width: 1280, height: 900 },
      locale: "zh-CN",
      timeout: 30_000,
    });
  } catch (e) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  context.setDefaultTimeout(10_000);
  context.setDefaultNavigationTimeout(15_000);
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function shot(page, name) {
  if (!page || page.isClosed()) return;
  fs.mkdirSync(settings.shotsDir, { recursive: true });
  const file = path.join(settings.shotsDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true, timeout: 10_000 }).catch((e) => {
    console.error(`screenshot ${file}: ${e.message}`);
  });
}

// Runs body with a fresh page and always leaves a screenshot, so a failure
// shows where the browser was.
export async function withPage(context, name, body) {
  const page = await context.newPage();
  const problems = watch(page);
  try {
    await body(page, problems);
  } finally {
    await shot(page, name);
    await page.close().catch(() => {});
  }
}

// Failed subresources and script errors of a page: a form page whose style
// sheet or script is missing still "works", so look for them explicitly.
function watch(page) {
  const seen = [];
  page.on("pageerror", (e) => seen.push(`script error on ${page.url()}: ${e.message}`));
  page.on("response", (r) => {
    if (r.status() >= 400) seen.push(`HTTP ${r.status()} for ${r.url()}`);
  });
  page.on("requestfailed", (r) => {
    // A navigation that replaces the page aborts what was still loading.
    if (r.failure()?.errorText === "net::ERR_ABORTED") return;
    seen.push(`request failed: ${r.url()} (${r.failure()?.errorText})`);
  });
  return {
    assertNone(where) {
      assert.deepEqual(seen, [], `problems while loading ${where}`);
    },
    clear() {
      seen.length = 0;
    },
  };
}

// Clicks the plain submit button (a classic form post that leaves the page)
// and gives back the answer to that POST (its text is the console's plain
// report).
export async function submitForm(page, route) {
  const target = new URL(route, settings.consoleUrl).href;
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === "POST" && r.url() === target),
    page.locator("form button[data-plain-submit]").click(),
  ]);
  await page.waitForLoadState("load");
  return { response, text: await response.text() };
}

export async function fill(page, values) {
  for (const [name, value] of Object.entries(values)) {
    await page.locator(`form [name="${name}"]`).fill(value);
  }
}

// Polls probe until it returns something other than undefined, for at most
// ms milliseconds.
export async function eventually(what, ms, probe) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`gave up waiting for ${what} after ${ms} ms${last ? `: ${last.message}` : ""}`);
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

// Holds the replies to requests for url at the response stage and reads
// their bodies before the page sees them. A page that navigates away as soon
// as it has read a reply takes that reply's body with it, so reading it
// afterwards would race the navigation.
export async function holdReplies(page, url) {
  const cdp = await page.context().newCDPSession(page);
  const bodies = [];
  const waiting = [];
  cdp.on("Fetch.requestPaused", async (ev) => {
    let text = null;
    try {
      const got = await cdp.send("Fetch.getResponseBody", { requestId: ev.requestId });
      text = got.base64Encoded ? Buffer.from(got.body, "base64").toString("utf8") : got.body;
    } catch (e) {
      text = new Error(`reading the reply to ${ev.request.url}: ${e.message}`);
    }
    await cdp.send("Fetch.continueResponse", { requestId: ev.requestId }).catch(() => {});
    if (waiting.length) waiting.shift()(text);
    else bodies.push(text);
  });
  await cdp.send("Fetch.enable", { patterns: [{ urlPattern: url, requestStage: "Response" }] });
  return {
    // The body of the next reply, within ms milliseconds.
    async next(ms = 15_000) {
      const got = bodies.length
        ? bodies.shift()
        : await new Promise((resolve) => {
            const timer = setTimeout(() => resolve(new Error(`no reply to ${url} within ${ms} ms`)), ms);
            waiting.push((t) => {
              clearTimeout(timer);
              resolve(t);
            });
          });
      if (got instanceof Error) throw got;
      return got;
    },
    async release() {
      await cdp.detach().catch(() => {});
    },
  };
}
