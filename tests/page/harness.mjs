// Shared harness of the page tests: Debian's Chromium driven by playwright-core, the page's
// files served from src/ through request interception, and a stand-in cqShell that records
// every call and answers from a per-test script.
import { before, after } from "node:test";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const SRC_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../src");
export const ORIGIN = "http://localhost:8417";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
};

// Answers of the stand-in shell. A command's script is one answer (given to every call) or an
// array (consumed in order, the last one repeated).
export const ok = (value) => ({ kind: "ok", value });
export const fail = (error) => ({ kind: "fail", error });
export const hold = () => ({ kind: "hold" });

const DEFAULT_ANSWERS = {
  get_session_status: ok(false),
  get_capture_status: ok({ connected: false, last_problem: null }),
};

// Runs in the page before its scripts. Kept self-contained: it is serialised into the page.
function installStandIn({ answers, withCreateWindow }) {
  const calls = [];
  const handlers = {};
  const pending = new Map();
  const script = { ...answers };
  const used = {};

  function next(cmd) {
    const entry = script[cmd];
    if (entry === undefined) return { kind: "fail", error: `command ${cmd} not found` };
    if (!Array.isArray(entry)) return entry;
    const i = used[cmd] ?? 0;
    used[cmd] = i + 1;
    return entry[Math.min(i, entry.length - 1)];
  }

  function answer(cmd, args) {
    const index = calls.length;
    calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const response = next(cmd);
    return new Promise((resolve, reject) => {
      const settle = (r) => (r.kind === "ok" ? resolve(structuredClone(r.value)) : reject(r.error));
      if (response.kind === "hold") pending.set(index, settle);
      else settle(response);
    });
  }

  const shell = {
    invoke: (cmd, args) => answer(cmd, args),
    listen: (event, handler) => {
      calls.push({ cmd: "listen", args: event });
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    dialog: { open: (options) => answer("dialog.open", options) },
  };
  if (withCreateWindow) {
    shell.createWindow = (label, options) => answer("createWindow", { label, options });
  }
  window.cqShell = shell;

  window.__standIn = {
    calls,
    setAnswer(cmd, response) {
      script[cmd] = response;
      used[cmd] = 0;
    },
    settle(index, response) {
      const settle = pending.get(index);
      if (!settle) throw new Error(`call ${index} is not held`);
      pending.delete(index);
      settle(response);
    },
    emit(event, payload) {
      for (const handler of handlers[event] ?? []) handler({ event, payload });
    },
  };
}

let browser;

// One Chromium per test file (launched with a fresh temporary profile), a fresh context per page.
export function useBrowser() {
  before(async () => {
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [
        "--no-sandbox",
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
  });
  after(async () => {
    await browser?.close();
  });
}

async function serveSrc(route) {
  const url = new URL(route.request().url());
  const name = url.pathname === "/" ? "/index.html" : url.pathname;
  const type = CONTENT_TYPES[path.extname(name)];
  if (!type || name.includes("..")) return route.fulfill({ status: 404, body: "not found" });
  try {
    const body = await readFile(path.join(SRC_DIR, name));
    return route.fulfill({ status: 200, contentType: type, body });
  } catch {
    return route.fulfill({ status: 404, body: "not found" });
  }
}

// Opens the page with a stand-in shell. Options: answers (command -> response script),
// withCreateWindow (default true), reducedMotion, clock (install a controlled clock),
// viewport.
export async function openApp(t, options = {}) {
  const {
    answers = {},
    withCreateWindow = true,
    reducedMotion = "no-preference",
    clock = false,
    viewport = { width: 900, height: 900 },
  } = options;
  if (!browser) throw new Error("useBrowser() was not called in this file");
  const context = await browser.newContext({
    timezoneId: "Europe/Madrid",
    locale: "es-ES",
    reducedMotion,
    viewport,
  });
  t.after(() => context.close());
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
  await context.route(`${ORIGIN}/**`, serveSrc);
  await context.route((url) => !url.href.startsWith(ORIGIN), (route) => route.abort());

  const page = await context.newPage();
  const consoleErrors = [];
  const pageErrors = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") consoleErrors.push(msg.text());
  });
  page.on("pageerror", (err) => pageErrors.push(err));
  if (clock) await page.clock.install();
  await page.addInitScript(installStandIn, {
    answers: { ...DEFAULT_ANSWERS, ...answers },
    withCreateWindow,
  });
  await page.goto(`${ORIGIN}/index.html`);
  await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "listen"));

  const app = {
    page,
    consoleErrors,
    pageErrors,
    calls: (cmd) =>
      page.evaluate((c) => window.__standIn.calls.map((x, index) => ({ ...x, index }))
        .filter((x) => c === undefined || x.cmd === c), cmd),
    async waitForCalls(cmd, count = 1) {
      await page.waitForFunction(
        ([c, n]) => window.__standIn.calls.filter((x) => x.cmd === c).length >= n, [cmd, count]);
      return app.calls(cmd);
    },
    settle: (index, response) =>
      page.evaluate(([i, r]) => window.__standIn.settle(i, r), [index, response]),
    setAnswer: (cmd, response) =>
      page.evaluate(([c, r]) => window.__standIn.setAnswer(c, r), [cmd, response]),
    emit: (event, payload) =>
      page.evaluate(([e, p]) => window.__standIn.emit(e, p), [event, payload]),
    text: (selector) => page.locator(selector).textContent(),
    hasClass: (selector, cls) =>
      page.locator(selector).evaluate((el, c) => el.classList.contains(c), cls),
    hidden: (selector) =>
      page.locator(selector).evaluate((el) => el.classList.contains("is-hidden")),
    currentView: () =>
      page.evaluate(() => [...document.querySelectorAll(".view")]
        .filter((v) => !v.classList.contains("view-hidden")).map((v) => v.id)),
    // A round trip: every answer already given has reached the page's handlers by then.
    settled: () => page.evaluate(() => 0),
  };
  return app;
}

export async function screenshot(app, file) {
  await app.page.screenshot({ path: file, fullPage: true });
}
