// Page shell: skeleton, start-up, navigation, capture status, report events, error texts, dates.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { useBrowser, openApp, ok, fail, hold, SRC_DIR } from "./harness.mjs";

useBrowser();

const NOT_CONNECTED =
  "OBS no conectado. Los botones de abajo no van a grabar nada hasta que se reconecte.";

const entry = (clip_name, analysis = null, error = null) => ({ clip_name, analysis, error });
const analysed = (clip_name) =>
  entry(clip_name, { primary_error: "E07", error_name: "Pico sin info", block: "information", save_warning: null });

const reportNames = (app) =>
  app.page.$$eval("#report-list > li", (lis) =>
    lis.map((li) => (li.classList.contains("report-empty") ? `[${li.textContent}]` : li.dataset.clipName)));

test("page files are UTF-8 without BOM, CRLF only, and the skeleton has its outer form", async (t) => {
  for (const name of ["index.html", "app.js", "style.css"]) {
    const bytes = await readFile(path.join(SRC_DIR, name));
    assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], `${name} has a BOM`);
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    assert.ok(text.endsWith("\r\n"), `${name} ends with CRLF`);
    assert.equal(text.replace(/\r\n/g, "").includes("\n"), false, `${name} has a bare LF`);
    assert.equal(text.replace(/\r\n/g, "").includes("\r"), false, `${name} has a bare CR`);
  }
  const html = await readFile(path.join(SRC_DIR, "index.html"), "utf8");
  assert.ok(html.startsWith("<!DOCTYPE html>\r\n"));

  const app = await openApp(t);
  const form = await app.page.evaluate(() => ({
    lang: document.documentElement.lang,
    head: [...document.head.children].map((el) => el.outerHTML),
    body: [...document.body.children].map((el) => `${el.tagName}.${el.className}`),
    script: [document.body.lastElementChild.type, document.body.lastElementChild.getAttribute("src")],
    scripts: document.scripts.length,
    styles: document.querySelectorAll("style").length,
    shell: [...document.querySelector(".app-shell").children].map((el) => `${el.tagName}.${el.className}`),
    tabs: [...document.querySelectorAll("#view-nav > .nav-tab")].map((b) => [b.type, b.textContent, b.dataset.view]),
    views: [...document.querySelectorAll("main.stage > .view")].map((v) => `${v.id}:${v.className}`),
  }));
  assert.equal(form.lang, "es");
  assert.deepEqual(form.head, [
    '<meta charset="UTF-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    "<title>Corvantiquell Desktop</title>",
    '<link rel="stylesheet" href="style.css">',
  ]);
  assert.deepEqual(form.body, ["DIV.app-shell", "SCRIPT."]);
  assert.deepEqual(form.script, ["module", "app.js"]);
  assert.equal(form.scripts, 1);
  assert.equal(form.styles, 0);
  assert.deepEqual(form.shell, ["HEADER.topbar", "NAV.view-nav is-hidden", "MAIN.stage"]);
  assert.deepEqual(form.tabs, [
    ["button", "Panel", "app-view"],
    ["button", "Historial", "history-view"],
    ["button", "Dashboard", "dashboard-view"],
    ["button", "Precios", "pricing-view"],
    ["button", "Perfil", "profile-view"],
  ]);
  assert.deepEqual(form.views, [
    "login-view:view login-view",
    "app-view:view app-view view-hidden",
    "profile-view:view profile-view view-hidden",
    "history-view:view view-hidden",
    "history-detail-view:view view-hidden",
    "pricing-view:view view-hidden",
    "dashboard-view:view view-hidden",
  ]);
  assert.deepEqual(app.pageErrors, []);
});

test("start-up: sign-in view until a true session status, then the panel with one status call", async (t) => {
  const app = await openApp(t, { answers: { get_session_status: hold() } });
  assert.deepEqual(await app.calls(), [
    { cmd: "get_session_status", args: null, index: 0 },
    { cmd: "listen", args: "clip-report-ready", index: 1 },
    { cmd: "listen", args: "session-report-ready", index: 2 },
  ]);
  assert.deepEqual(await app.currentView(), ["login-view"]);
  assert.equal(await app.hidden("#view-nav"), true);
  assert.equal(await app.page.getAttribute("#capture-dot", "class"), "status-dot");
  assert.equal(await app.text("#capture-connected"), "");
  assert.equal(await app.text("#capture-problem"), "");
  assert.equal(await app.page.getAttribute(".nav-tab[data-view=app-view]", "aria-current"), "page");

  await app.settle(0, ok(true));
  await app.waitForCalls("get_capture_status");
  assert.deepEqual(await app.currentView(), ["app-view"]);
  assert.equal(await app.hidden("#view-nav"), false);
  assert.deepEqual(
    await app.page.$$eval(".nav-tab[aria-current=page]", (tabs) => tabs.map((b) => b.dataset.view)),
    ["app-view"]);
  assert.equal((await app.calls("get_capture_status")).length, 1);
  assert.equal(await app.text("#capture-connected"), NOT_CONNECTED);
});

test("start-up: a false or failed session status leaves the sign-in view", async (t) => {
  for (const answer of [ok(false), fail("boom: sin sesión")]) {
    const app = await openApp(t, { answers: { get_session_status: answer } });
    await app.settled();
    assert.deepEqual(await app.currentView(), ["login-view"]);
    assert.equal(await app.hidden("#view-nav"), true);
    assert.deepEqual(await app.calls("get_capture_status"), []);
    if (answer.kind === "fail") {
      assert.deepEqual(app.consoleErrors, ["no se pudo comprobar la sesión existente: boom: sin sesión"]);
    }
  }
});

test("navigation: each tab shows its view, marks itself and runs its loader with exact arguments", async (t) => {
  const app = await openApp(t, {
    answers: {
      get_session_status: ok(true),
      get_profile: hold(),
      list_history: hold(),
      get_pricing_plans: hold(),
      get_dashboard_stats: hold(),
    },
  });
  await app.waitForCalls("get_capture_status");
  const cases = [
    ["Historial", "history-view", "list_history", { cursor: null, limit: 20 }],
    ["Dashboard", "dashboard-view", "get_dashboard_stats", { range: null }],
    ["Precios", "pricing-view", "get_pricing_plans", null],
    ["Perfil", "profile-view", "get_profile", null],
    ["Panel", "app-view", "get_capture_status", null],
  ];
  for (const [label, view, cmd, args] of cases) {
    const before = (await app.calls()).length;
    await app.page.click(`.nav-tab:text-is("${label}")`);
    assert.deepEqual(await app.currentView(), [view]);
    assert.deepEqual(
      await app.page.$$eval(".nav-tab[aria-current=page]", (tabs) => tabs.map((b) => b.textContent)),
      [label]);
    const newCalls = (await app.calls()).slice(before).map(({ cmd, args }) => ({ cmd, args }));
    assert.deepEqual(newCalls, [{ cmd, args }], label);
  }
  // The marked tab reloads; a click on the bar outside a tab does nothing.
  await app.page.click('.nav-tab:text-is("Panel")');
  assert.equal((await app.calls("get_capture_status")).length, 3);
  const before = (await app.calls()).length;
  await app.page.click("#view-nav", { position: { x: 860, y: 10 } });
  assert.equal((await app.calls()).length, before);
  assert.deepEqual(await app.currentView(), ["app-view"]);
});

test("capture status: both forms, the problem line as text, and a failed refresh keeps the bar", async (t) => {
  const app = await openApp(t, {
    answers: {
      get_session_status: ok(true),
      get_capture_status: [
        ok({ connected: true, last_problem: "<b>fallo</b> & <i>más</i>" }),
        ok({ connected: false, last_problem: null }),
        ok({ connected: true, last_problem: "" }),
        fail("sin respuesta"),
      ],
    },
  });
  await app.waitForCalls("get_capture_status");
  await app.settled();
  assert.equal(await app.page.getAttribute("#capture-dot", "class"), "status-dot dot-live");
  assert.equal(await app.text("#capture-connected"), "OBS conectado.");
  assert.equal(await app.text("#capture-problem"), "<b>fallo</b> & <i>más</i>");
  assert.equal(await app.page.locator("#capture-problem b").count(), 0);
  assert.equal(await app.hasClass("#capture-problem", "is-visible"), true);

  const refresh = async (n) => {
    await app.page.click('.nav-tab:text-is("Panel")');
    await app.waitForCalls("get_capture_status", n);
    await app.settled();
  };
  await refresh(2);
  assert.equal(await app.page.getAttribute("#capture-dot", "class"), "status-dot dot-off");
  assert.equal(await app.text("#capture-connected"), NOT_CONNECTED);
  assert.equal(await app.hasClass("#capture-problem", "is-visible"), false);
  assert.equal(await app.text("#capture-problem"), "<b>fallo</b> & <i>más</i>", "old text stays hidden");

  await refresh(3);
  assert.equal(await app.text("#capture-connected"), "OBS conectado.");
  assert.equal(await app.hasClass("#capture-problem", "is-visible"), false);

  await refresh(4);
  assert.equal(await app.page.getAttribute("#capture-dot", "class"), "status-dot dot-live");
  assert.equal(await app.text("#capture-connected"), "OBS conectado.");
  assert.deepEqual(app.consoleErrors, ["no se pudo comprobar el estado de OBS: sin respuesta"]);
});

test("report events: reveal rules, append once per clip name, placeholder rules", async (t) => {
  const app = await openApp(t, { answers: { get_profile: hold() } });
  await app.settled();
  assert.deepEqual(await reportNames(app), [], "no placeholder before any report");

  // On the sign-in view an event switches to the panel, signed in or not; the fields keep their text.
  await app.page.fill("#email", "yo@example.com");
  await app.emit("session-report-ready", []);
  assert.deepEqual(await app.currentView(), ["app-view"]);
  assert.equal(await app.hidden("#view-nav"), false);
  assert.equal(await app.page.inputValue("#email"), "yo@example.com");
  assert.deepEqual(await reportNames(app), ["[No hay clips que reportar en esta sesión.]"]);

  // Names with quotes and brackets are compared as text, never through a selector.
  const odd = `clip "a" 'b'] \\x.mp4`;
  await app.emit("clip-report-ready", analysed(odd));
  await app.emit("clip-report-ready", entry(odd, null, "otra vez"));
  assert.deepEqual(await reportNames(app), [odd]);

  // Elsewhere an event stays put, refreshes the status and still adds the row.
  await app.page.click('.nav-tab:text-is("Perfil")');
  const statusCalls = (await app.calls("get_capture_status")).length;
  await app.emit("session-report-ready", [analysed(odd), analysed("b.mp4"), analysed("b.mp4")]);
  assert.deepEqual(await app.currentView(), ["profile-view"]);
  assert.equal((await app.calls("get_capture_status")).length, statusCalls + 1);
  assert.deepEqual(await reportNames(app), [odd, "b.mp4"]);

  // An empty session report with rows shown redraws nothing.
  await app.emit("session-report-ready", []);
  assert.deepEqual(await reportNames(app), [odd, "b.mp4"]);
  assert.equal(await app.text("#report-list > li:first-child .report-item-text"), "E07 — Pico sin info (information)");
  assert.deepEqual(app.pageErrors, []);
});

test("codedErrorMessage: table texts for known codes, the prefixed whole text otherwise", async (t) => {
  const UNAUTH = "Tu sesión ha caducado. Cierra la app y vuelve a entrar.";
  const prefix = "No se pudo cargar el perfil: ";
  const cases = [
    ["UNAUTHENTICATED: no hay sesión de usuario", UNAUTH],
    ["RATE_LIMITED: demasiadas", "Demasiadas peticiones seguidas. Espera un minuto y vuelve a probar."],
    ["INVALID_BODY \t : cuerpo", "La app envió una petición que el servidor no entendió."],
    ["UNKNOWN_CODE: algo", `${prefix}UNKNOWN_CODE: algo`],
    ["Unauthenticated: no", `${prefix}Unauthenticated: no`],
    ["no se pudo contactar con el backend: timeout", `${prefix}no se pudo contactar con el backend: timeout`],
    [" UNAUTHENTICATED: con blanco delante", `${prefix} UNAUTHENTICATED: con blanco delante`],
    ["_X: guion bajo", `${prefix}_X: guion bajo`],
    ["UNAUTHENTICATED sin dos puntos", `${prefix}UNAUTHENTICATED sin dos puntos`],
    ["CONSTRUCTOR: de prototipo", `${prefix}CONSTRUCTOR: de prototipo`],
    ["fallo sin detalle (500 Internal Server Error)", `${prefix}fallo sin detalle (500 Internal Server Error)`],
  ];
  const app = await openApp(t, { answers: { get_session_status: ok(true), get_profile: hold() } });
  await app.settled();
  for (const [error, shown] of cases) {
    await app.setAnswer("get_profile", fail(error));
    await app.page.click('.nav-tab:text-is("Perfil")');
    await app.settled();
    assert.equal(await app.text("#profile-error-text"), shown, error);
  }
  // An empty table always gives the prefixed form, code included.
  await app.setAnswer("get_pricing_plans", fail("UNAUTHENTICATED: no hay sesión de usuario"));
  await app.page.click('.nav-tab:text-is("Precios")');
  await app.settled();
  assert.equal(await app.text("#pricing-error-text"),
    "No se pudieron cargar los planes: UNAUTHENTICATED: no hay sesión de usuario");
});

test("formatHistoryDate: strict ISO 8601 in Europe/Madrid as dd/mm/yyyy, anything else unchanged", async (t) => {
  const cases = [
    ["2024-03-05T23:30:00Z", "06/03/2024"],
    ["2024-03-05T22:59:59Z", "05/03/2024"],
    ["2024-07-31T22:30:00Z", "01/08/2024"],
    ["2024-03-05T23:30:00.123456+00:00", "06/03/2024"],
    ["2024-03-05T01:00:00+05:00", "04/03/2024"],
    ["2024-03-05T23:30-02:00", "06/03/2024"],
    ["2024-03-05", "05/03/2024"],
    ["2024-01-01", "01/01/2024"],
    ["2024-03-05T23:30:00", "05/03/2024"],
    ["2024-02-29", "29/02/2024"],
    ["2023-02-29", "2023-02-29"],
    ["2024-02-30", "2024-02-30"],
    ["2024-13-01", "2024-13-01"],
    ["2024-03-05T24:00:00Z", "2024-03-05T24:00:00Z"],
    ["2024-03-05T10:00:00+24:00", "2024-03-05T10:00:00+24:00"],
    ["2024-03-05 10:00:00", "2024-03-05 10:00:00"],
    ["2024-3-5", "2024-3-5"],
    ["ayer", "ayer"],
    ["", ""],
  ];
  const items = cases.map(([created_at], i) => ({
    id: `a${i}`, created_at, game: "valorant", map: null, primary_error: "E01", confidence: "Alta",
  }));
  const app = await openApp(t, {
    answers: { get_session_status: ok(true), list_history: ok({ items, next_cursor: null }) },
  });
  await app.settled();
  await app.page.click('.nav-tab:text-is("Historial")');
  await app.settled();
  const metas = await app.page.$$eval(".history-row-meta", (els) => els.map((e) => e.textContent));
  assert.deepEqual(metas, cases.map(([, shown]) => `valorant · Mapa desconocido · ${shown}`));
});

test("top bar: the status box stays out until the first refresh has filled it", async (t) => {
  const visible = (app) => app.page.locator("#capture-status").isVisible();
  const app = await openApp(t, { answers: { get_session_status: hold(), login: hold() } });
  assert.equal(await visible(app), false, "before the session answer");
  await app.settle(0, ok(false));
  await app.settled();
  assert.deepEqual(await app.currentView(), ["login-view"]);
  assert.equal(await visible(app), false, "on the sign-in view");
  assert.equal(await app.page.locator(".brand").isVisible(), true);

  await app.page.fill("#email", "yo@example.com");
  await app.page.fill("#password", "secreto1");
  await app.page.click("#login-btn");
  const login = (await app.waitForCalls("login")).at(-1);
  await app.settle(login.index, ok(null));
  await app.waitForCalls("get_capture_status");
  await app.settled();
  assert.deepEqual(await app.currentView(), ["app-view"]);
  assert.equal(await visible(app), true, "after the first refresh");
  assert.equal(await app.page.locator("#capture-dot").isVisible(), true);
  assert.equal(await app.page.getAttribute("#capture-dot", "class"), "status-dot dot-off");
});
