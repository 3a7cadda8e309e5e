// Visual style: tokens, square corners, state classes, disabled buttons, reduced motion, wrapping.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openApp, ok, hold } from "./harness.mjs";

useBrowser();

const TOKENS = {
  "--bg-primary": "#0a0a0f",
  "--bg-secondary": "#111118",
  "--bg-card-hover": "rgba(255, 255, 255, 0.06)",
  "--bg-input": "rgba(255, 255, 255, 0.05)",
  "--border-subtle": "rgba(255, 255, 255, 0.08)",
  "--border-medium": "rgba(255, 255, 255, 0.12)",
  "--text-primary": "#f0f0f5",
  "--text-secondary": "rgba(255, 255, 255, 0.65)",
  "--text-muted": "rgba(255, 255, 255, 0.4)",
  "--accent-red": "#ff4655",
  "--accent-red-glow": "rgba(255, 70, 85, 0.25)",
  "--accent-red-hover": "#ff5c6a",
  "--accent-cyan": "#00e5ff",
  "--accent-green": "#4ade80",
  "--accent-yellow": "#fbbf24",
  "--transition-fast": "0.12s ease",
  "--transition-base": "0.18s ease",
  "--ease-out": "cubic-bezier(0.23, 1, 0.32, 1)",
  "--font-sans": '-apple-system, BlinkMacSystemFont, "Segoe UI", "Inter", sans-serif',
  "--font-mono": '"Cascadia Code", "JetBrains Mono", "Consolas", monospace',
};

// Computed values are read after transitions; taking their time away keeps the reads exact.
const noTransitions = (app) =>
  app.page.addStyleTag({ content: "*, *::before, *::after { transition-duration: 0s !important; }" });

const style = (app, selector, props) =>
  app.page.$eval(selector, (el, ps) => {
    const cs = getComputedStyle(el);
    return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p)]));
  }, props);

test("tokens are defined once on the root with their values", async (t) => {
  const app = await openApp(t);
  const values = await app.page.evaluate((names) => {
    const cs = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()]));
  }, Object.keys(TOKENS));
  assert.deepEqual(values, TOKENS);
  assert.deepEqual(await style(app, "body", ["background-color", "color", "margin-top", "line-height"]), {
    "background-color": "rgb(10, 10, 15)",
    color: "rgb(240, 240, 245)",
    "margin-top": "0px",
    "line-height": "24px",
  });
});

test("no rounded corners anywhere, state classes win, disabled buttons do not react", async (t) => {
  const app = await openApp(t, { answers: { get_session_status: ok(true), login: hold() } });
  await app.waitForCalls("get_capture_status");
  // Even an inline radius loses against the sheet's rule.
  const radii = await app.page.evaluate(() => {
    document.querySelector("#start").style.borderRadius = "12px";
    return [...document.querySelectorAll("*")]
      .filter((el) => getComputedStyle(el).borderTopLeftRadius !== "0px")
      .map((el) => el.id || el.className || el.tagName);
  });
  assert.deepEqual(radii, []);
  assert.deepEqual(await style(app, "#capture-dot", ["width", "height"]), { width: "8px", height: "8px" });

  // is-hidden beats a component's own display.
  assert.equal((await style(app, "#profile-error", ["display"])).display, "none");
  await app.page.evaluate(() => document.querySelector("#profile-error").classList.remove("is-hidden"));
  assert.equal((await style(app, "#profile-error", ["display"])).display, "flex");
  assert.equal((await style(app, "#view-nav", ["display"])).display, "flex");

  // A disabled primary button keeps its red fill at half opacity and gets no ring on hover.
  await app.page.evaluate(() => {
    document.querySelector("#login-view").classList.remove("view-hidden");
    document.querySelector("#login-btn").disabled = true;
  });
  await noTransitions(app);
  await app.page.hover("#login-btn", { force: true });
  assert.deepEqual(await style(app, "#login-btn", ["opacity", "background-color", "box-shadow", "cursor"]), {
    opacity: "0.5",
    "background-color": "rgb(255, 70, 85)",
    "box-shadow": "none",
    cursor: "not-allowed",
  });
  await app.page.evaluate(() => { document.querySelector("#login-btn").disabled = false; });
  await app.page.mouse.move(0, 0);
  await app.page.hover("#login-btn");
  assert.deepEqual(await style(app, "#login-btn", ["opacity", "background-color", "box-shadow"]), {
    opacity: "1",
    "background-color": "rgb(255, 92, 106)",
    "box-shadow": "rgba(255, 70, 85, 0.25) 0px 0px 0px 3px",
  });
});

test("status dot and problem line: pulse, collapse and expansion limits", async (t) => {
  const problem = "palabra ".repeat(500);
  const app = await openApp(t, {
    answers: {
      get_session_status: ok(true),
      get_capture_status: [ok({ connected: true, last_problem: problem }), ok({ connected: false, last_problem: null })],
    },
  });
  await app.waitForCalls("get_capture_status");
  await noTransitions(app);
  await app.settled();
  assert.deepEqual(await style(app, "#capture-dot", ["animation-name", "animation-duration", "background-color"]), {
    "animation-name": "dot-pulse",
    "animation-duration": "1.6s",
    "background-color": "rgb(74, 222, 128)",
  });
  const expanded = await app.page.$eval("#capture-problem", (el) => el.getBoundingClientRect());
  assert.equal(expanded.height, 120);
  assert.ok(expanded.width <= 320);

  await app.page.click('.nav-tab:text-is("Panel")');
  await app.waitForCalls("get_capture_status", 2);
  await app.settled();
  assert.equal((await app.page.$eval("#capture-problem", (el) => el.getBoundingClientRect())).height, 0);
  assert.deepEqual(await style(app, "#capture-dot", ["animation-name", "background-color"]), {
    "animation-name": "none",
    "background-color": "rgb(255, 70, 85)",
  });
});

test("reduced motion: the live dot stays still and the meter animates only its colour", async (t) => {
  const app = await openApp(t, {
    reducedMotion: "reduce",
    answers: { get_session_status: ok(true), get_capture_status: ok({ connected: true, last_problem: null }) },
  });
  await app.waitForCalls("get_capture_status");
  await app.settled();
  assert.equal((await style(app, "#capture-dot", ["animation-name"]))["animation-name"], "none");
  assert.equal((await style(app, "#capture-dot", ["opacity"])).opacity, "1");
  assert.equal((await style(app, "#profile-usage-fill", ["transition-property"]))["transition-property"],
    "background-color");

  const moving = await openApp(t);
  assert.equal((await style(moving, "#profile-usage-fill", ["transition-property"]))["transition-property"],
    "transform, background-color");
});

test("long unbroken texts break instead of widening the column", async (t) => {
  const long = `/home/u/${"a".repeat(300)}.mp4`;
  const app = await openApp(t, {
    answers: {
      get_session_status: ok(true),
      save_clip: ok(long),
      "dialog.open": ok(long),
      upload_manual_clip: ok(null),
    },
  });
  await app.waitForCalls("get_capture_status");
  await app.emit("clip-report-ready", { clip_name: long, analysis: null, error: long });
  await app.page.click("#report-list .btn");
  await app.page.click("#upload-clip");
  await app.settled();
  const overflow = await app.page.evaluate(() =>
    ["#app-view", ".report-item-text", ".report-save-status", "#upload-status"].map((s) => {
      const el = document.querySelector(s);
      return [s, el.scrollWidth <= el.clientWidth, el.getBoundingClientRect().width <= 480];
    }));
  for (const [selector, fits, narrow] of overflow) {
    assert.ok(fits && narrow, `${selector} overflows`);
  }
});
