// Profile view: the three-state panel, the usage meter, the load guard and the password change.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openApp, ok, fail, hold } from "./harness.mjs";

useBrowser();

const INVALID_PASSWORD = "La contraseña tiene que tener al menos 6 caracteres.";

async function openProfile(t, answers = {}) {
  const app = await openApp(t, { answers: { get_session_status: ok(true), ...answers } });
  await app.waitForCalls("get_capture_status");
  await app.page.click('.nav-tab:text-is("Perfil")');
  await app.settled();
  return app;
}

const panelState = async (app) => ({
  loading: !(await app.hidden("#profile-loading")),
  error: !(await app.hidden("#profile-error")),
  data: !(await app.hidden("#profile-data")),
});

test("profile rendering: e-mail, plan names, counter, remainder and meter", async (t) => {
  const cases = [
    [{ email: "yo@example.com", plan: "free", daily_limit: 2, used_today: 1 },
      ["yo@example.com", "Free", "1 / 2", "1 restante", false, "scaleX(0.5)", false]],
    [{ email: null, plan: "pro", daily_limit: 2, used_today: 2 },
      ["—", "Pro", "2 / 2", "Límite alcanzado", true, "scaleX(1)", true]],
    [{ email: "<b>a</b>", plan: "enterprise", daily_limit: 2, used_today: 5 },
      ["<b>a</b>", "enterprise", "5 / 2", "Límite alcanzado", true, "scaleX(1)", true]],
    [{ email: "x", plan: "constructor", daily_limit: 0, used_today: 0 },
      ["x", "constructor", "0 / 0", "Límite alcanzado", true, "scaleX(0)", true]],
    [{ email: "x", plan: "Pro", daily_limit: 10, used_today: 3 },
      ["x", "Pro", "3 / 10", "7 restantes", false, "scaleX(0.3)", false]],
  ];
  const app = await openProfile(t, { get_profile: hold() });
  for (const [profile, expected] of cases) {
    await app.page.click('.nav-tab:text-is("Perfil")');
    const call = (await app.calls("get_profile")).at(-1);
    assert.deepEqual(await panelState(app), { loading: true, error: false, data: false });
    await app.settle(call.index, ok(profile));
    await app.settled();
    assert.deepEqual(await panelState(app), { loading: false, error: false, data: true });
    const shown = await app.page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      return [
        el("profile-email").textContent,
        el("profile-plan").textContent,
        el("profile-usage-count").textContent,
        el("profile-usage-left").textContent,
        el("profile-usage-left").classList.contains("is-full"),
        el("profile-usage-fill").style.transform,
        el("profile-usage-fill").classList.contains("is-full"),
      ];
    });
    assert.deepEqual(shown, expected, JSON.stringify(profile));
  }
  assert.equal(await app.page.locator("#profile-email b").count(), 0);
});

test("profile load: one load at a time, errors with Reintentar, old values hidden under a new load", async (t) => {
  const app = await openProfile(t, { get_profile: hold() });
  const first = (await app.calls("get_profile"))[0];
  // Leaving and coming back during the load starts nothing.
  await app.page.click('.nav-tab:text-is("Panel")');
  await app.page.click('.nav-tab:text-is("Perfil")');
  assert.equal((await app.calls("get_profile")).length, 1);
  await app.settle(first.index, fail("UNAUTHENTICATED: no hay sesión de usuario"));
  await app.settled();
  assert.deepEqual(await panelState(app), { loading: false, error: true, data: false });
  assert.equal(await app.text("#profile-error-text"), "Tu sesión ha caducado. Cierra la app y vuelve a entrar.");
  assert.equal(await app.text("#profile-retry"), "Reintentar");

  await app.page.click("#profile-retry");
  const second = (await app.waitForCalls("get_profile", 2)).at(-1);
  assert.deepEqual(await panelState(app), { loading: true, error: false, data: false });
  await app.settle(second.index, fail("no se pudo contactar con el backend: timeout"));
  await app.settled();
  assert.equal(await app.text("#profile-error-text"),
    "No se pudo cargar el perfil: no se pudo contactar con el backend: timeout");

  await app.setAnswer("get_profile", ok({ email: "a@b.c", plan: "free", daily_limit: 2, used_today: 0 }));
  await app.page.click("#profile-retry");
  await app.settled();
  assert.deepEqual(await panelState(app), { loading: false, error: false, data: true });
  await app.setAnswer("get_profile", hold());
  await app.page.click('.nav-tab:text-is("Perfil")');
  assert.deepEqual(await panelState(app), { loading: true, error: false, data: false });
});

test("password change: local minimum, busy button, Enter, success and coded failures", async (t) => {
  const app = await openProfile(t, {
    get_profile: ok({ email: null, plan: "free", daily_limit: 2, used_today: 0 }),
    update_password: hold(),
  });
  const status = async () => [await app.text("#password-status"), await app.page.getAttribute("#password-status", "class")];

  for (const short of ["", "12345", "🎮🎮"]) {
    await app.page.fill("#new-password", short);
    await app.page.click("#update-password");
    assert.deepEqual(await status(), [INVALID_PASSWORD, "form-status is-error"]);
  }
  assert.deepEqual(await app.calls("update_password"), []);

  // Three characters outside the BMP are six code units: sent, by Enter.
  await app.page.fill("#new-password", "🎮🎮🎮");
  await app.page.press("#new-password", "Enter");
  let call = (await app.waitForCalls("update_password")).at(-1);
  assert.deepEqual(call.args, { newPassword: "🎮🎮🎮" });
  assert.deepEqual(await status(), ["Cambiando…", "form-status"]);
  assert.equal(await app.page.locator("#update-password").isDisabled(), true);
  await app.page.press("#new-password", "Enter");
  assert.equal((await app.calls("update_password")).length, 1, "Enter during a change sends nothing");
  await app.settle(call.index, fail("WEAK_PASSWORD: demasiado común"));
  await app.settled();
  assert.deepEqual(await status(), [
    "Esa contraseña no cumple la política de seguridad. Prueba con una más larga o menos común.",
    "form-status is-error"]);
  assert.equal(await app.page.inputValue("#new-password"), "🎮🎮🎮");
  assert.equal(await app.page.locator("#update-password").isDisabled(), false);

  await app.page.fill("#new-password", " 123456");
  await app.page.click("#update-password");
  call = (await app.waitForCalls("update_password", 2)).at(-1);
  assert.deepEqual(call.args, { newPassword: " 123456" });
  await app.settle(call.index, fail("fallo sin detalle (500 Internal Server Error)"));
  await app.settled();
  assert.deepEqual(await status(), [
    "No se pudo cambiar la contraseña: fallo sin detalle (500 Internal Server Error)", "form-status is-error"]);

  await app.page.click("#update-password");
  call = (await app.waitForCalls("update_password", 3)).at(-1);
  await app.settle(call.index, ok(null));
  await app.settled();
  assert.deepEqual(await status(), ["Contraseña actualizada.", "form-status is-success"]);
  assert.equal(await app.page.inputValue("#new-password"), "");
  // The change does not reload the profile.
  assert.equal((await app.calls("get_profile")).length, 1);
});

// The fill's horizontal scale on every animation frame from the profile answer until the meter
// has settled: the answer is given inside the page, right after sampling starts.
async function meterScales(app, index, profile) {
  return app.page.evaluate(([i, p]) => new Promise((resolve) => {
    const fill = document.getElementById("profile-usage-fill");
    const scales = [];
    const start = performance.now();
    const sample = () => {
      // A fill without a box (its block still hidden) has no transform to read.
      const t = getComputedStyle(fill).transform;
      if (t !== "none") scales.push(new DOMMatrixReadOnly(t).a);
      if (performance.now() - start < 700) requestAnimationFrame(sample);
      else resolve(scales);
    };
    requestAnimationFrame(() => {
      window.__standIn.settle(i, { kind: "ok", value: p });
      sample();
    });
  }), [index, profile]);
}

test("usage meter: grows from empty to the value on every opening; still under reduced motion", async (t) => {
  const profile = { email: "a@b.c", plan: "free", daily_limit: 4, used_today: 3 };
  // Strictly between empty and the value (the value is 0.75).
  const between = (scales) => scales.filter((s) => s > 1e-4 && s < 0.75 - 1e-4);
  for (const reducedMotion of ["no-preference", "reduce"]) {
    const app = await openApp(t, { reducedMotion, answers: { get_session_status: ok(true), get_profile: hold() } });
    await app.waitForCalls("get_capture_status");
    for (const opening of [1, 2, 3]) {
      // Each opening goes through another tab first, as a user would.
      await app.page.click('.nav-tab:text-is("Panel")');
      await app.page.click('.nav-tab:text-is("Perfil")');
      const call = (await app.waitForCalls("get_profile", opening)).at(-1);
      const scales = await meterScales(app, call.index, profile);
      const label = `${reducedMotion}, opening ${opening}: ${scales.join(" ")}`;
      assert.ok(Math.abs(scales.at(-1) - 0.75) < 1e-6, label);
      if (reducedMotion === "reduce") assert.deepEqual(between(scales), [], label);
      else assert.ok(between(scales).length >= 1, label);
    }
  }
});
