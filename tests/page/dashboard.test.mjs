// Dashboard view: period tabs, figures, the SVG bar and trend charts, superseded loads.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openApp, ok, fail, hold } from "./harness.mjs";

useBrowser();

const stats = (extra = {}) => ({
  total_analyses: 4,
  by_block: [{ block: "mystery", count: 1 }, { block: "information", count: 3 }],
  dominant_block: "information",
  trend: [
    { date: "2024-05-01", count: 2 },
    { date: "2024-05-02T23:30:00Z", count: 1 },
    { date: "mañana", count: 0 },
  ],
  ...extra,
});

async function openDashboard(t, answers = {}) {
  const app = await openApp(t, { answers: { get_session_status: ok(true), ...answers } });
  await app.waitForCalls("get_capture_status");
  await app.page.click('.nav-tab:text-is("Dashboard")');
  await app.settled();
  return app;
}

// Every SVG child as [tag, attributes in order, text].
const chart = (app, id) =>
  app.page.$eval(`#${id}`, (el) => {
    const svg = el.querySelector("svg");
    if (!svg) return [...el.children].map((c) => [c.tagName, c.className, c.textContent]);
    const attrs = (n) => [...n.attributes].map((a) => [a.name, a.value]);
    return { root: attrs(svg), children: [...svg.children].map((c) => [c.tagName, attrs(c), c.textContent]) };
  });

const shownParts = (app) => app.page.evaluate(() =>
  ["dashboard-loading", "dashboard-error", "dashboard-data", "dashboard-blocks-card", "dashboard-trend-card"]
    .filter((id) => !document.getElementById(id).classList.contains("is-hidden")));

test("dashboard load: figures, bar chart and trend chart drawn exactly", async (t) => {
  const app = await openDashboard(t, { get_dashboard_stats: hold() });
  const call = (await app.calls("get_dashboard_stats"))[0];
  assert.deepEqual(call.args, { range: null });
  assert.deepEqual(await shownParts(app), ["dashboard-loading"]);
  await app.settle(call.index, ok(stats()));
  await app.settled();
  assert.deepEqual(await shownParts(app),
    ["dashboard-data", "dashboard-blocks-card", "dashboard-trend-card"]);
  assert.equal(await app.text("#dashboard-total"), "4");
  assert.equal(await app.text("#dashboard-dominant"), "Información");

  const third = (1 / 3) * 232;
  const label = "font-size:10px;font-family:var(--font-sans);fill:var(--text-secondary);";
  const value = "font-size:10px;font-family:var(--font-mono);font-weight:700;fill:var(--text-primary);";
  const row = (top, name, width, fill, count) => [
    ["text", [["x", "84"], ["y", `${top + 18}`], ["text-anchor", "end"], ["class", "chart-bar-label"], ["style", label]], name],
    ["rect", [["x", "92"], ["y", `${top + 6}`], ["width", "232"], ["height", "16"], ["fill", "var(--bg-input)"]], ""],
    ["rect", [["x", "92"], ["y", `${top + 6}`], ["width", `${width}`], ["height", "16"], ["fill", fill]], ""],
    ["text", [["x", `${92 + width + 6}`], ["y", `${top + 18}`], ["style", value]], count],
  ];
  assert.deepEqual(await chart(app, "dashboard-blocks-chart"), {
    root: [["viewBox", "0 0 360 56"], ["role", "img"], ["aria-label", "Análisis por bloque de error"]],
    children: [
      ...row(0, "Información", 232, "var(--accent-red)", "3"),
      ...row(28, "mystery", third, "var(--border-medium)", "1"),
    ],
  });
  assert.equal(String(third), "77.33333333333333");

  const muted = "font-size:9px;font-family:var(--font-sans);fill:var(--text-muted);";
  const circle = (cx, cy) => ["circle", [["cx", cx], ["cy", cy], ["r", "2.5"], ["fill", "var(--accent-cyan)"]], ""];
  const date = (x, anchor, text) => ["text", [["x", x], ["y", "136"], ["text-anchor", anchor], ["style", muted]], text];
  assert.deepEqual(await chart(app, "dashboard-trend-chart"), {
    root: [["viewBox", "0 0 360 140"], ["role", "img"], ["aria-label", "Tendencia de análisis en el tiempo"]],
    children: [
      ["line", [["x1", "8"], ["y1", "120"], ["x2", "352"], ["y2", "120"], ["stroke", "var(--border-subtle)"], ["stroke-width", "1"]], ""],
      ["path", [["d", "M8,10 L180,65 L352,120 L352,120 L8,120 Z"], ["fill", "rgba(0, 229, 255, 0.12)"], ["stroke", "none"]], ""],
      ["path", [["d", "M8,10 L180,65 L352,120"], ["fill", "none"], ["stroke", "var(--accent-cyan)"], ["stroke-width", "2"]], ""],
      circle("8", "10"), circle("180", "65"), circle("352", "120"),
      date("8", "start", "01/05/2024"), date("180", "middle", "03/05/2024"), date("352", "end", "mañana"),
    ],
  });
  // Charts scale to the card and keep a value past the right edge visible.
  assert.deepEqual(await app.page.$eval("#dashboard-blocks-chart svg", (svg) => {
    const cs = getComputedStyle(svg);
    return [cs.display, cs.overflow, svg.getBoundingClientRect().width === svg.parentElement.clientWidth];
  }), ["block", "visible", true]);
});

test("dashboard edge cases: empty lists, zero counts, dominant rules, unknown keys, ties, few points", async (t) => {
  const app = await openDashboard(t, { get_dashboard_stats: ok(stats({ by_block: [], trend: [], dominant_block: null })) });
  assert.equal(await app.text("#dashboard-dominant"), "—");
  assert.deepEqual(await chart(app, "dashboard-blocks-chart"),
    [["P", "chart-empty", "Todavía no hay análisis suficientes para esta gráfica."]]);
  assert.deepEqual(await chart(app, "dashboard-trend-chart"),
    [["P", "chart-empty", "Todavía no hay suficiente historial para ver una tendencia."]]);
  assert.deepEqual(await shownParts(app), ["dashboard-data", "dashboard-blocks-card", "dashboard-trend-card"]);

  const load = async (s) => {
    await app.setAnswer("get_dashboard_stats", ok(s));
    await app.page.click('.nav-tab:text-is("Dashboard")');
    await app.settled();
  };
  const bars = () => app.page.$$eval("#dashboard-blocks-chart svg rect:nth-of-type(even)", (rs) =>
    rs.map((r) => [r.getAttribute("width"), r.getAttribute("fill"), r.nextElementSibling.textContent,
      r.previousElementSibling.previousElementSibling.textContent]));
  const GREY = "var(--border-medium)";

  await load(stats({
    by_block: [{ block: "risk", count: 0 }, { block: "timing", count: 0 }],
    dominant_block: "",
    trend: [{ date: "2024-05-01", count: 0 }, { date: "2024-05-02", count: 0 }],
  }));
  assert.equal(await app.text("#dashboard-dominant"), "—");
  assert.deepEqual(await bars(), [["2", GREY, "0", "Riesgo"], ["2", GREY, "0", "Timing"]]);
  assert.deepEqual(await app.page.$$eval("#dashboard-trend-chart circle", (cs) => cs.map((c) => c.getAttribute("cy"))),
    ["120", "120"]);
  assert.deepEqual(await app.page.$$eval("#dashboard-trend-chart text", (ts) =>
    ts.map((t) => [t.getAttribute("x"), t.getAttribute("text-anchor")])), [["8", "start"], ["352", "end"]]);

  await load(stats({
    by_block: [{ block: "decision", count: 2 }, { block: "zeta", count: 2 }, { block: "adaptation", count: 5 }],
    dominant_block: "zeta-missing",
    trend: [{ date: "2024-05-01", count: 5 }],
  }));
  assert.equal(await app.text("#dashboard-dominant"), "zeta-missing");
  assert.deepEqual(await bars(), [
    ["232", GREY, "5", "Adaptación"], [String((2 / 5) * 232), GREY, "2", "Decisión"], [String((2 / 5) * 232), GREY, "2", "zeta"]]);
  assert.deepEqual(await app.page.$$eval("#dashboard-trend-chart path", (ps) => ps.map((p) => p.getAttribute("d"))),
    ["M8,10 L8,120 L8,120 Z", "M8,10"]);
  assert.deepEqual(await app.page.$$eval("#dashboard-trend-chart text", (ts) =>
    ts.map((t) => [t.getAttribute("x"), t.getAttribute("text-anchor"), t.textContent])), [["8", "start", "01/05/2024"]]);

  await load(stats({ dominant_block: "objective", by_block: [{ block: "objective", count: 1 }] }));
  assert.equal(await app.text("#dashboard-dominant"), "Objetivo");
  assert.deepEqual(await bars(), [["232", "var(--accent-red)", "1", "Objetivo"]]);
});

test("period tabs: exact ranges, reload on the active tab, and a click beside the tabs", async (t) => {
  const app = await openDashboard(t, { get_dashboard_stats: ok(stats()) });
  const ranges = async () => (await app.calls("get_dashboard_stats")).map((c) => c.args.range);
  const active = () => app.page.$$eval(".range-tab.is-active", (ts) => ts.map((b) => b.textContent));
  assert.deepEqual(await active(), ["Todo"]);
  await app.page.click('.range-tab:text-is("7 días")');
  await app.page.click('.range-tab:text-is("7 días")');
  assert.deepEqual(await active(), ["7 días"]);
  await app.page.click('.range-tab:text-is("30 días")');
  await app.page.click('.range-tab:text-is("Todo")');
  assert.deepEqual(await ranges(), [null, "7d", "7d", "30d", null]);
  await app.page.click('.range-tab:text-is("30 días")');
  // The period stays when the view is shown again.
  await app.page.click('.nav-tab:text-is("Panel")');
  await app.page.click('.nav-tab:text-is("Dashboard")');
  await app.page.dispatchEvent("#dashboard-range", "click");
  await app.settled();
  assert.deepEqual((await ranges()).slice(5), ["30d", "30d"]);
  assert.deepEqual(await active(), ["30 días"]);
});

test("failures and superseded loads: the view shows only the newest load", async (t) => {
  const app = await openDashboard(t, { get_dashboard_stats: fail("UNAUTHENTICATED: no hay sesión de usuario") });
  assert.deepEqual(await shownParts(app), ["dashboard-error"]);
  assert.equal(await app.text("#dashboard-error-text"),
    "No se pudieron cargar las estadísticas: UNAUTHENTICATED: no hay sesión de usuario");

  await app.page.click("#dashboard-retry");
  await app.settled();
  assert.deepEqual((await app.calls("get_dashboard_stats")).map((c) => c.args), [{ range: null }, { range: null }]);
  assert.deepEqual(await shownParts(app), ["dashboard-error"]);

  await app.setAnswer("get_dashboard_stats", hold());
  await app.page.click('.range-tab:text-is("7 días")');
  await app.page.click('.range-tab:text-is("30 días")');
  const [week, month] = (await app.waitForCalls("get_dashboard_stats", 4)).slice(2);
  assert.deepEqual([week.args, month.args], [{ range: "7d" }, { range: "30d" }]);
  await app.settle(week.index, ok(stats({ total_analyses: 7 })));
  await app.settled();
  assert.deepEqual(await shownParts(app), ["dashboard-loading"], "an old answer writes nothing");
  await app.settle(month.index, ok(stats({ total_analyses: 30 })));
  await app.settled();
  assert.equal(await app.text("#dashboard-total"), "30");

  await app.page.click("#dashboard-range .range-tab:text-is('7 días')");
  await app.page.click("#dashboard-range .range-tab:text-is('30 días')");
  const [late, fresh] = (await app.waitForCalls("get_dashboard_stats", 6)).slice(4);
  await app.settle(fresh.index, ok(stats({ total_analyses: 31 })));
  await app.settle(late.index, fail("tarde"));
  await app.settled();
  assert.deepEqual(await shownParts(app), ["dashboard-data", "dashboard-blocks-card", "dashboard-trend-card"]);
  assert.equal(await app.text("#dashboard-total"), "31");

  // A failure while drawing takes the error path; what was shown stays shown.
  await app.setAnswer("get_dashboard_stats", ok(stats({ total_analyses: 9, trend: null })));
  await app.page.click(".range-tab.is-active");
  await app.settled();
  const parts = await shownParts(app);
  assert.deepEqual(parts, ["dashboard-error", "dashboard-data", "dashboard-blocks-card"]);
  assert.match(await app.text("#dashboard-error-text"), /^No se pudieron cargar las estadísticas: /);
  assert.equal(await app.text("#dashboard-total"), "9");
});
