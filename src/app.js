// Page script of Corvantiquell Desktop. Everything it shows comes from the core through the
// shell's bridge: commands (invoke) and the two report events (listen).

// ---------------------------------------------------------------------------------------------
// Bridge

const bridge = window.cqShell;
const invoke = bridge && typeof bridge.invoke === "function"
  ? bridge.invoke.bind(bridge)
  : () => Promise.reject("el puente con el programa no está disponible");
const listen = bridge && typeof bridge.listen === "function"
  ? bridge.listen.bind(bridge)
  : () => Promise.reject("el puente con el programa no está disponible");
if (!bridge) {
  console.error("no se encontró el puente con el programa (cqShell)");
}

const $ = (id) => document.getElementById(id);

function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

function setHidden(el, hidden) {
  el.classList.toggle("is-hidden", hidden);
}

// Runs a command-starting button: disabled until the work settles, whatever the outcome.
async function withButtonBusy(button, work) {
  button.disabled = true;
  try {
    await work();
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Shared machinery

const VIEW_ON_SHOW = {
  "app-view": () => refreshCaptureStatus(),
  "profile-view": () => loadProfile(),
  "history-view": () => loadHistory({ reset: true }),
  "pricing-view": () => loadPricingPlans(),
  "dashboard-view": () => loadDashboard(),
};

function currentViewId() {
  for (const view of document.querySelectorAll(".view")) {
    if (!view.classList.contains("view-hidden")) return view.id;
  }
  return null;
}

function showView(id) {
  for (const view of document.querySelectorAll(".view")) {
    view.classList.toggle("view-hidden", view.id !== id);
  }
  const tabTarget = id === "history-detail-view" ? "history-view" : id;
  for (const tab of document.querySelectorAll(".nav-tab")) {
    if (tab.dataset.view === tabTarget) tab.setAttribute("aria-current", "page");
    else tab.removeAttribute("aria-current");
  }
  $("view-nav").classList.toggle("is-hidden", id === "login-view");
  if (Object.hasOwn(VIEW_ON_SHOW, id)) VIEW_ON_SHOW[id]();
}

function showAppView() {
  showView("app-view");
}

function revealReport() {
  const current = currentViewId();
  if (current === "login-view" || current === "app-view") {
    showAppView();
    return;
  }
  refreshCaptureStatus();
}

function renderCaptureStatus(status) {
  // The panel stays out of the bar until a first answer has filled it.
  setHidden($("capture-status"), false);
  const connected = status?.connected === true;
  const dot = $("capture-dot");
  dot.classList.remove("dot-live", "dot-off");
  dot.classList.add(connected ? "dot-live" : "dot-off");
  $("capture-connected").textContent = connected
    ? "OBS conectado."
    : "OBS no conectado. Los botones de abajo no van a grabar nada hasta que se reconecte.";
  const problem = $("capture-problem");
  const text = status?.last_problem;
  if (typeof text === "string" && text !== "") {
    problem.textContent = text;
    problem.classList.add("is-visible");
  } else {
    problem.classList.remove("is-visible");
  }
}

async function refreshCaptureStatus() {
  try {
    renderCaptureStatus(await invoke("get_capture_status"));
  } catch (err) {
    console.error("no se pudo comprobar el estado de OBS:", errorText(err));
  }
}

const CODE_PREFIX = /^([A-Z][A-Z0-9_]*)\s*:/;

function codedErrorMessage(err, fallbackPrefix, map) {
  const message = errorText(err);
  const match = CODE_PREFIX.exec(message);
  if (match && map && Object.hasOwn(map, match[1])) return map[match[1]];
  return `${fallbackPrefix}: ${message}`;
}

// Strict ISO 8601: a date, or a date-time with optional seconds and fraction and an optional
// zone (Z or ±HH:MM). Parsed by hand: engines disagree on loose text.
const ISO_DATE =
  /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?(Z|[+-]\d{2}:\d{2})?)?$/;

function daysInMonth(year, month) {
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

function formatDayMonthYear(day, month, year) {
  const two = (n) => String(n).padStart(2, "0");
  return `${two(day)}/${two(month)}/${String(year).padStart(4, "0")}`;
}

function formatHistoryDate(iso) {
  if (typeof iso !== "string") return String(iso ?? "");
  const m = ISO_DATE.exec(iso);
  if (!m) return iso;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return iso;
  if (m[4] === undefined) return formatDayMonthYear(day, month, year);
  const [hour, minute, second] = [Number(m[4]), Number(m[5]), Number(m[6] ?? 0)];
  if (hour > 23 || minute > 59 || second > 59) return iso;
  const zone = m[8];
  // Without a zone the time is local, so the calendar date is the text's own.
  if (zone === undefined) return formatDayMonthYear(day, month, year);
  let offsetMinutes = 0;
  if (zone !== "Z") {
    const [oh, om] = [Number(zone.slice(1, 3)), Number(zone.slice(4, 6))];
    if (oh > 23 || om > 59) return iso;
    offsetMinutes = (zone[0] === "-" ? -1 : 1) * (oh * 60 + om);
  }
  const millis = Number((m[7] ?? "0").slice(0, 3).padEnd(3, "0"));
  const utc = new Date(0);
  utc.setUTCFullYear(year, month - 1, day);
  utc.setUTCHours(hour, minute, second, millis);
  const local = new Date(utc.getTime() - offsetMinutes * 60000);
  if (Number.isNaN(local.getTime())) return iso;
  return formatDayMonthYear(local.getDate(), local.getMonth() + 1, local.getFullYear());
}

// ---------------------------------------------------------------------------------------------
// Sign-in view

async function signIn() {
  const button = $("login-btn");
  const errorLine = $("login-error");
  errorLine.textContent = "";
  const email = $("email").value;
  const password = $("password").value;
  await withButtonBusy(button, async () => {
    try {
      await invoke("login", { email, password });
      showAppView();
    } catch (err) {
      errorLine.textContent = errorText(err);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Session panel

async function simulate(button, command) {
  await withButtonBusy(button, async () => {
    try {
      await invoke(command);
    } catch (err) {
      console.error(errorText(err));
    }
    await refreshCaptureStatus();
  });
}

async function endSession() {
  await withButtonBusy($("end"), async () => {
    try {
      await invoke("simulate_manual_end");
      const report = await invoke("get_last_report");
      if (!Array.isArray(report)) throw "respuesta inesperada de get_last_report";
      renderReport(report);
    } catch (err) {
      console.error(errorText(err));
    }
    await refreshCaptureStatus();
  });
}

const VIDEO_FILTER = { name: "Vídeo", extensions: ["mp4", "webm", "mov", "avi"] };

function setFormStatus(el, text, kind) {
  el.textContent = text;
  el.classList.toggle("is-error", kind === "error");
  el.classList.toggle("is-success", kind === "success");
}

async function uploadClip() {
  const button = $("upload-clip");
  const status = $("upload-status");
  setFormStatus(status, "", "info");
  let path;
  try {
    path = await bridge.dialog.open({ multiple: false, directory: false, filters: [VIDEO_FILTER] });
  } catch (err) {
    setFormStatus(status, `No se pudo abrir el selector de fichero: ${errorText(err)}`, "error");
    return;
  }
  if (typeof path !== "string" || path === "") return;
  await withButtonBusy(button, async () => {
    setFormStatus(status, "Subiendo clip…", "info");
    try {
      await invoke("upload_manual_clip", { path });
      setFormStatus(status, "Clip subido. Revisa el reporte de abajo.", "success");
    } catch (err) {
      setFormStatus(status, `No se pudo subir el clip: ${errorText(err)}`, "error");
    }
  });
}

function reportRowText(item) {
  const analysis = item.analysis;
  if (analysis && typeof analysis === "object") {
    return `${analysis.primary_error} — ${analysis.error_name} (${analysis.block})`;
  }
  if (typeof item.error === "string" && item.error !== "") {
    return `${item.clip_name} — pendiente de analizar (${item.error})`;
  }
  return `${item.clip_name} — sin datos de análisis.`;
}

function createReportItemLi(item) {
  const clipName = String(item.clip_name);
  const li = document.createElement("li");
  li.className = "report-item";
  li.dataset.clipName = clipName;

  const text = document.createElement("span");
  text.className = "report-item-text";
  text.textContent = reportRowText(item);

  const actions = document.createElement("span");
  actions.className = "report-item-actions";
  const save = document.createElement("button");
  save.type = "button";
  save.className = "btn btn-ghost btn-sm";
  save.textContent = "Guardar";
  const saveStatus = document.createElement("span");
  saveStatus.className = "report-save-status";
  actions.append(save, saveStatus);

  save.addEventListener("click", async () => {
    save.disabled = true;
    try {
      const path = await invoke("save_clip", { clipName });
      saveStatus.textContent = ` Guardado en ${path}`;
      save.remove();
    } catch (err) {
      saveStatus.textContent = ` No se pudo guardar: ${errorText(err)}`;
      save.disabled = false;
    }
  });

  li.append(text, actions);
  return li;
}

function renderReport(report) {
  const list = $("report-list");
  list.replaceChildren();
  if (report.length === 0) {
    const empty = document.createElement("li");
    empty.className = "report-empty";
    empty.textContent = "No hay clips que reportar en esta sesión.";
    list.append(empty);
    return;
  }
  for (const item of report) list.append(createReportItemLi(item));
}

// Compares data values as text; a clip name never goes into a selector.
function hasRenderedClip(list, clipName) {
  for (const child of list.children) {
    if (child.dataset.clipName === clipName) return true;
  }
  return false;
}

function appendReportItem(item) {
  const list = $("report-list");
  if (hasRenderedClip(list, String(item.clip_name))) return;
  for (const empty of list.querySelectorAll(":scope > .report-empty")) empty.remove();
  list.append(createReportItemLi(item));
}

function isReportEntry(item) {
  return item !== null && typeof item === "object" && typeof item.clip_name === "string";
}

function onClipReport(event) {
  revealReport();
  const item = event?.payload;
  if (!isReportEntry(item)) {
    console.error("reporte de clip inesperado:", item);
    return;
  }
  appendReportItem(item);
}

function onSessionReport(event) {
  revealReport();
  const report = event?.payload;
  if (!Array.isArray(report)) {
    console.error("reporte de sesión inesperado:", report);
    return;
  }
  const list = $("report-list");
  const hadRows = list.querySelector(":scope > .report-item") !== null;
  for (const item of report) {
    if (isReportEntry(item)) appendReportItem(item);
  }
  if (report.length === 0 && !hadRows) renderReport([]);
}

// ---------------------------------------------------------------------------------------------
// Profile view

const MIN_PASSWORD_LENGTH = 6;
const PLAN_NAMES = { free: "Free", pro: "Pro" };
const PROFILE_ERRORS = {
  UNAUTHENTICATED: "Tu sesión ha caducado. Cierra la app y vuelve a entrar.",
  RATE_LIMITED: "Demasiadas peticiones seguidas. Espera un minuto y vuelve a probar.",
  INVALID_PASSWORD: "La contraseña tiene que tener al menos 6 caracteres.",
  WEAK_PASSWORD:
    "Esa contraseña no cumple la política de seguridad. Prueba con una más larga o menos común.",
  PASSWORD_UPDATE_FAILED: "No se pudo cambiar la contraseña. Vuelve a intentarlo.",
  INVALID_BODY: "La app envió una petición que el servidor no entendió.",
};

let profileLoading = false;

function renderProfile(profile) {
  $("profile-email").textContent = typeof profile.email === "string" ? profile.email : "—";
  const plan = profile.plan;
  $("profile-plan").textContent = Object.hasOwn(PLAN_NAMES, plan) ? PLAN_NAMES[plan] : String(plan);
  const used = Number(profile.used_today);
  const limit = Number(profile.daily_limit);
  const left = Math.max(0, limit - used);
  const full = left === 0;
  $("profile-usage-count").textContent = `${used} / ${limit}`;
  const leftEl = $("profile-usage-left");
  leftEl.textContent = full ? "Límite alcanzado" : `${left} ${left === 1 ? "restante" : "restantes"}`;
  leftEl.classList.toggle("is-full", full);
  const fill = $("profile-usage-fill");
  const scale = limit > 0 ? Math.min(used / limit, 1) : 0;
  fill.style.transform = `scaleX(${scale})`;
  fill.classList.toggle("is-full", full);
}

// The meter grows from empty each time the data is shown: the fill is first styled at 0 while
// displayed, so that setting the value starts its transition instead of drawing it at once.
function showProfileData(profile) {
  renderProfile(profile);
  const fill = $("profile-usage-fill");
  const value = fill.style.transform;
  fill.style.transform = "scaleX(0)";
  setHidden($("profile-data"), false);
  getComputedStyle(fill).transform;
  fill.style.transform = value;
}

async function loadProfile() {
  if (profileLoading) return;
  profileLoading = true;
  setHidden($("profile-loading"), false);
  setHidden($("profile-error"), true);
  setHidden($("profile-data"), true);
  try {
    const profile = await invoke("get_profile");
    showProfileData(profile);
  } catch (err) {
    $("profile-error-text").textContent =
      codedErrorMessage(err, "No se pudo cargar el perfil", PROFILE_ERRORS);
    setHidden($("profile-error"), false);
  } finally {
    setHidden($("profile-loading"), true);
    profileLoading = false;
  }
}

function setPasswordStatus(text, kind) {
  setFormStatus($("password-status"), text, kind);
}

async function changePassword() {
  const field = $("new-password");
  const newPassword = field.value;
  if (newPassword.length < MIN_PASSWORD_LENGTH) {
    setPasswordStatus(PROFILE_ERRORS.INVALID_PASSWORD, "error");
    return;
  }
  await withButtonBusy($("update-password"), async () => {
    setPasswordStatus("Cambiando…", "info");
    try {
      await invoke("update_password", { newPassword });
      field.value = "";
      setPasswordStatus("Contraseña actualizada.", "success");
    } catch (err) {
      setPasswordStatus(
        codedErrorMessage(err, "No se pudo cambiar la contraseña", PROFILE_ERRORS), "error");
    }
  });
}

// ---------------------------------------------------------------------------------------------
// History and analysis detail views

const HISTORY_PAGE_SIZE = 20;
const HISTORY_ERRORS = {
  UNAUTHENTICATED: "Tu sesión ha caducado. Cierra la app y vuelve a entrar.",
  RATE_LIMITED: "Demasiadas peticiones seguidas. Espera un minuto y vuelve a probar.",
  QUERY_ERROR: "Error cargando el historial. Vuelve a intentarlo.",
  INVALID_LIMIT: "Petición de historial inválida.",
  INVALID_CURSOR: "Petición de historial inválida.",
  NOT_FOUND: "Ese análisis no existe o no es tuyo.",
};
const BADGE_CLASSES = { Alta: "badge-alta", Media: "badge-media", Baja: "badge-baja" };
const COPY_RESET_MS = 1500;

let historyCursor = null;
let historyLoading = false;
let currentAnalysisId = null;
// Bumped by every detail load: answers of an older load belong to an analysis the user left.
let detailGeneration = 0;

function textOr(value, substitute) {
  return typeof value === "string" ? value : substitute;
}

function confidenceBadgeClass(confidence) {
  return typeof confidence === "string" && Object.hasOwn(BADGE_CLASSES, confidence)
    ? BADGE_CLASSES[confidence]
    : "badge-unknown";
}

function createHistoryRow(entry) {
  const li = document.createElement("li");
  const row = document.createElement("button");
  row.type = "button";
  row.className = "history-row";
  row.dataset.id = String(entry.id);

  const main = document.createElement("span");
  main.className = "history-row-main";
  const error = document.createElement("span");
  error.className = "history-row-error";
  error.textContent = textOr(entry.primary_error, "");
  const meta = document.createElement("span");
  meta.className = "history-row-meta";
  meta.textContent = [
    textOr(entry.game, "—"),
    textOr(entry.map, "Mapa desconocido"),
    formatHistoryDate(entry.created_at),
  ].join(" · ");
  main.append(error, meta);

  const badge = document.createElement("span");
  badge.className = `badge ${confidenceBadgeClass(entry.confidence)}`;
  badge.textContent = textOr(entry.confidence, "");

  row.append(main, badge);
  row.addEventListener("click", () => openHistoryDetail(entry.id));
  li.append(row);
  return li;
}

async function loadHistory({ reset = true } = {}) {
  if (historyLoading) return;
  historyLoading = true;
  const list = $("history-list");
  const more = $("history-load-more");
  if (reset) {
    historyCursor = null;
    list.replaceChildren();
    setHidden(list, true);
    setHidden(more, true);
  }
  setHidden($("history-loading"), false);
  setHidden($("history-error"), true);
  try {
    const page = await invoke("list_history", { cursor: historyCursor, limit: HISTORY_PAGE_SIZE });
    const items = Array.isArray(page?.items) ? page.items : [];
    if (reset && items.length === 0) {
      const empty = document.createElement("li");
      empty.className = "report-empty";
      empty.textContent = "Todavía no tienes análisis.";
      list.append(empty);
    } else {
      for (const entry of items) list.append(createHistoryRow(entry));
    }
    setHidden(list, false);
    historyCursor = typeof page?.next_cursor === "string" ? page.next_cursor : null;
    setHidden(more, !(typeof historyCursor === "string" && historyCursor !== ""));
  } catch (err) {
    $("history-error-text").textContent =
      codedErrorMessage(err, "No se pudo cargar el historial", HISTORY_ERRORS);
    setHidden($("history-error"), false);
  } finally {
    setHidden($("history-loading"), true);
    historyLoading = false;
  }
}

function openHistoryDetail(id) {
  currentAnalysisId = id;
  showView("history-detail-view");
  loadHistoryDetail();
}

function renderHistoryDetail(detail) {
  $("history-detail-title").textContent = textOr(detail.primary_error, "");
  $("history-detail-date").textContent = formatHistoryDate(detail.created_at);
  $("detail-game").textContent = textOr(detail.game, "—");
  $("detail-map").textContent = textOr(detail.map, "—");
  $("detail-side").textContent = textOr(detail.side, "—");
  $("detail-agent").textContent = textOr(detail.agent, "—");
  const badge = $("detail-confidence");
  badge.className = `badge ${confidenceBadgeClass(detail.confidence)}`;
  badge.textContent = textOr(detail.confidence, "");
  const explanation = textOr(detail.explanation, "");
  $("detail-explanation").textContent = explanation || "Sin explicación disponible.";
  const exercise = textOr(detail.exercise, "");
  $("detail-exercise").textContent = exercise || "Sin ejercicio disponible.";
}

async function loadHistoryDetail() {
  const generation = ++detailGeneration;
  const id = currentAnalysisId;
  setHidden($("history-detail-loading"), false);
  setHidden($("history-detail-error"), true);
  setHidden($("history-detail-data"), true);
  setHidden($("share-card"), true);
  try {
    const detail = await invoke("get_analysis_detail", { id });
    if (generation !== detailGeneration) return;
    renderHistoryDetail(detail);
    setHidden($("history-detail-data"), false);
    setHidden($("share-card"), false);
    await loadShareStatus();
  } catch (err) {
    if (generation !== detailGeneration) return;
    $("history-detail-error-text").textContent =
      codedErrorMessage(err, "No se pudo cargar el análisis", HISTORY_ERRORS);
    setHidden($("history-detail-error"), false);
  }
  if (generation === detailGeneration) setHidden($("history-detail-loading"), true);
}

function setShareDisplay({ statusText, url, canCreate, canRevoke }) {
  $("share-status-text").textContent = statusText;
  $("share-url").textContent = url ?? "";
  setHidden($("share-url-row"), url === null);
  setHidden($("share-create"), !canCreate);
  setHidden($("share-revoke"), !canRevoke);
}

function setShareError(text) {
  setFormStatus($("share-error"), text, text === "" ? "info" : "error");
}

function renderShareStatus(status) {
  const url = status?.url;
  if (status?.shared === true && typeof url === "string" && url !== "") {
    setShareDisplay({
      statusText: "Este análisis tiene un enlace público activo.",
      url,
      canCreate: false,
      canRevoke: true,
    });
  } else {
    setShareDisplay({
      statusText: "Este análisis no está compartido.",
      url: null,
      canCreate: true,
      canRevoke: false,
    });
  }
}

async function loadShareStatus() {
  const generation = detailGeneration;
  setShareDisplay({
    statusText: "Comprobando estado de compartir…",
    url: null,
    canCreate: false,
    canRevoke: false,
  });
  setShareError("");
  try {
    const status = await invoke("get_share_status", { analysisId: currentAnalysisId });
    if (generation !== detailGeneration) return;
    renderShareStatus(status);
  } catch (err) {
    if (generation !== detailGeneration) return;
    setShareDisplay({ statusText: "", url: null, canCreate: true, canRevoke: false });
    setShareError(`No se pudo comprobar si está compartido: ${errorText(err)}`);
  }
}

async function runShareAction(button, command, fallbackPrefix, onSuccess) {
  const generation = detailGeneration;
  setShareError("");
  await withButtonBusy(button, async () => {
    try {
      const answer = await invoke(command, { analysisId: currentAnalysisId });
      if (generation === detailGeneration) onSuccess(answer);
    } catch (err) {
      if (generation === detailGeneration) setShareError(codedErrorMessage(err, fallbackPrefix, {}));
    }
  });
}

function createShareLink() {
  return runShareAction($("share-create"), "create_share_link", "No se pudo generar el enlace",
    (url) => renderShareStatus({ shared: true, url }));
}

function revokeShareLink() {
  return runShareAction($("share-revoke"), "revoke_share_link", "No se pudo revocar el enlace",
    () => renderShareStatus({ shared: false, url: null }));
}

async function copyShareLink() {
  const button = $("share-copy");
  try {
    await navigator.clipboard.writeText($("share-url").textContent);
    button.textContent = "Copiado";
  } catch (err) {
    console.error("no se pudo copiar el enlace:", errorText(err));
    button.textContent = "No se pudo copiar";
  }
  setTimeout(() => {
    button.textContent = "Copiar";
  }, COPY_RESET_MS);
}

// ---------------------------------------------------------------------------------------------
// Plans and checkout view

const CHECKOUT_ERRORS = {
  NO_PRICE_ID: "El plan Pro todavía no está disponible para comprar.",
  UNAUTHORIZED: "Tu sesión ha caducado. Cierra la app y vuelve a entrar.",
  RATE_LIMITED: "Demasiados intentos seguidos. Espera un momento.",
  STRIPE_ERROR: "No se pudo iniciar el pago. Vuelve a intentarlo.",
};
const CHECKOUT_WINDOW = { label: "checkout", title: "Pago — Corvantiquell Pro", width: 480, height: 720 };

function formatPlanPrice(plan) {
  const amount = Number(plan.price_cents) / 100;
  const currency = String(plan.currency);
  const code = currency.toUpperCase();
  if (/^[A-Z]{3}$/.test(code)) {
    try {
      return new Intl.NumberFormat("es-ES", {
        style: "currency",
        currency: code,
        currencyDisplay: "symbol",
      }).format(amount);
    } catch {
      // not usable for formatting: plain form below
    }
  }
  return `${amount.toFixed(2)} ${currency}`;
}

function createPlanCard(plan) {
  const card = document.createElement("div");
  card.className = "pricing-plan";

  const head = document.createElement("div");
  head.className = "pricing-plan-head";
  const name = document.createElement("span");
  name.className = "pricing-plan-name";
  name.textContent = String(plan.name);
  const price = document.createElement("span");
  price.className = "pricing-plan-price";
  if (Number(plan.price_cents) === 0) {
    price.textContent = "Gratis";
  } else {
    price.textContent = formatPlanPrice(plan);
    const period = document.createElement("span");
    period.className = "pricing-plan-price-period";
    period.textContent = "/mes";
    price.append(period);
  }
  head.append(name, price);

  const features = document.createElement("ul");
  features.className = "pricing-plan-features";
  for (const feature of Array.isArray(plan.features) ? plan.features : []) {
    const li = document.createElement("li");
    li.textContent = String(feature);
    features.append(li);
  }

  card.append(head, features);
  return card;
}

function renderPricingPlans(plans) {
  const container = $("pricing-plans");
  container.replaceChildren();
  for (const plan of plans) container.append(createPlanCard(plan));
  const checkout = document.createElement("button");
  checkout.type = "button";
  checkout.id = "start-checkout";
  checkout.className = "btn btn-primary btn-block pricing-checkout";
  checkout.textContent = "Actualizar a Pro";
  checkout.addEventListener("click", () => startCheckout(checkout));
  container.append(checkout);
}

async function loadPricingPlans() {
  setHidden($("pricing-loading"), false);
  setHidden($("pricing-error"), true);
  setHidden($("pricing-plans"), true);
  try {
    const plans = await invoke("get_pricing_plans");
    if (!Array.isArray(plans)) throw "respuesta inesperada de get_pricing_plans";
    renderPricingPlans(plans);
    setHidden($("pricing-plans"), false);
  } catch (err) {
    $("pricing-error-text").textContent =
      codedErrorMessage(err, "No se pudieron cargar los planes", {});
    setHidden($("pricing-error"), false);
  } finally {
    setHidden($("pricing-loading"), true);
  }
}

function isWebAddress(url) {
  try {
    const { protocol } = new URL(url);
    return protocol === "https:" || protocol === "http:";
  } catch {
    return false;
  }
}

function openCheckoutWindow(url) {
  const status = $("checkout-status");
  if (typeof bridge?.createWindow !== "function" || !isWebAddress(url)) {
    setFormStatus(status, "No se pudo abrir la ventana de pago.", "error");
    return false;
  }
  const { label, title, width, height } = CHECKOUT_WINDOW;
  const logFailure = (err) => console.error("no se pudo abrir la ventana de pago:", errorText(err));
  try {
    Promise.resolve(bridge.createWindow(label, { url, title, width, height })).catch(logFailure);
  } catch (err) {
    logFailure(err);
  }
  return true;
}

async function startCheckout(button = $("start-checkout")) {
  const status = $("checkout-status");
  setFormStatus(status, "Abriendo pago…", "info");
  await withButtonBusy(button, async () => {
    try {
      const url = await invoke("start_checkout");
      if (openCheckoutWindow(url)) setFormStatus(status, "", "info");
    } catch (err) {
      setFormStatus(status, codedErrorMessage(err, "No se pudo abrir el pago", CHECKOUT_ERRORS),
        "error");
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Dashboard view and charts

const SVG_NS = "http://www.w3.org/2000/svg";
const BLOCK_LABELS = {
  information: "Información",
  execution: "Ejecución",
  risk: "Riesgo",
  timing: "Timing",
  position: "Posición",
  objective: "Objetivo",
  adaptation: "Adaptación",
  decision: "Decisión",
};

let dashboardRange = "";
// Bumped by every load: only the newest load may write the view.
let dashboardGeneration = 0;

function blockLabel(block) {
  return Object.hasOwn(BLOCK_LABELS, block) ? BLOCK_LABELS[block] : String(block);
}

function svgEl(tag, attrs = {}) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, String(value));
  return el;
}

function chartEmpty(container, text) {
  const p = document.createElement("p");
  p.className = "chart-empty";
  p.textContent = text;
  container.append(p);
}

function renderBlockChart(byBlock, dominantBlock) {
  const container = $("dashboard-blocks-chart");
  container.replaceChildren();
  if (byBlock.length === 0) {
    chartEmpty(container, "Todavía no hay análisis suficientes para esta gráfica.");
    return;
  }
  const rows = byBlock.slice().sort((a, b) => b.count - a.count);
  const max = Math.max(1, ...rows.map((r) => r.count));
  const rowHeight = 28;
  const labelWidth = 92;
  const width = 360;
  const barArea = width - labelWidth - 36;
  const height = rowHeight * rows.length;
  const svg = svgEl("svg", {
    viewBox: `0 0 ${width} ${height}`,
    role: "img",
    "aria-label": "Análisis por bloque de error",
  });
  const dominant = typeof dominantBlock === "string" && dominantBlock !== "" ? dominantBlock : null;
  rows.forEach((row, i) => {
    const top = rowHeight * i;
    const label = svgEl("text", {
      x: labelWidth - 8,
      y: top + rowHeight / 2 + 4,
      "text-anchor": "end",
      class: "chart-bar-label",
      style: "font-size:10px;font-family:var(--font-sans);fill:var(--text-secondary);",
    });
    label.textContent = blockLabel(row.block);
    const track = svgEl("rect", {
      x: labelWidth,
      y: top + 6,
      width: barArea,
      height: rowHeight - 12,
      fill: "var(--bg-input)",
    });
    const barWidth = Math.max(2, (row.count / max) * barArea);
    const bar = svgEl("rect", {
      x: labelWidth,
      y: top + 6,
      width: barWidth,
      height: rowHeight - 12,
      fill: dominant !== null && row.block === dominant ? "var(--accent-red)" : "var(--border-medium)",
    });
    const value = svgEl("text", {
      x: labelWidth + barWidth + 6,
      y: top + rowHeight / 2 + 4,
      style: "font-size:10px;font-family:var(--font-mono);font-weight:700;fill:var(--text-primary);",
    });
    value.textContent = String(row.count);
    svg.append(label, track, bar, value);
  });
  container.append(svg);
}

function renderTrendChart(trend) {
  const container = $("dashboard-trend-chart");
  container.replaceChildren();
  if (trend.length === 0) {
    chartEmpty(container, "Todavía no hay suficiente historial para ver una tendencia.");
    return;
  }
  const width = 360;
  const height = 140;
  const [padLeft, padRight, padTop, padBottom] = [8, 8, 10, 20];
  const plotWidth = width - padLeft - padRight;
  const plotHeight = height - padTop - padBottom;
  const baseline = padTop + plotHeight;
  const n = trend.length;
  const max = Math.max(1, ...trend.map((p) => p.count));
  const step = n > 1 ? plotWidth / (n - 1) : 0;
  const points = trend.map((p, i) => ({
    x: padLeft + i * step,
    y: padTop + plotHeight - (p.count / max) * plotHeight,
    date: p.date,
  }));
  const line = points.map((p, i) => `${i === 0 ? "M" : "L"}${p.x},${p.y}`).join(" ");
  const first = points[0];
  const last = points[n - 1];
  const area = `${line} L${last.x},${baseline} L${first.x},${baseline} Z`;

  const svg = svgEl("svg", {
    viewBox: `0 0 ${width} ${height}`,
    role: "img",
    "aria-label": "Tendencia de análisis en el tiempo",
  });
  svg.append(
    svgEl("line", {
      x1: padLeft,
      y1: baseline,
      x2: width - padRight,
      y2: baseline,
      stroke: "var(--border-subtle)",
      "stroke-width": 1,
    }),
    svgEl("path", { d: area, fill: "rgba(0, 229, 255, 0.12)", stroke: "none" }),
    svgEl("path", { d: line, fill: "none", stroke: "var(--accent-cyan)", "stroke-width": 2 }),
  );
  for (const p of points) {
    svg.append(svgEl("circle", { cx: p.x, cy: p.y, r: 2.5, fill: "var(--accent-cyan)" }));
  }
  const labelIndexes = [];
  for (const i of [0, Math.floor((n - 1) / 2), n - 1]) {
    if (!labelIndexes.includes(i)) labelIndexes.push(i);
  }
  for (const i of labelIndexes) {
    const anchor = i === 0 ? "start" : i === n - 1 ? "end" : "middle";
    const label = svgEl("text", {
      x: points[i].x,
      y: height - 4,
      "text-anchor": anchor,
      style: "font-size:9px;font-family:var(--font-sans);fill:var(--text-muted);",
    });
    label.textContent = formatHistoryDate(points[i].date);
    svg.append(label);
  }
  container.append(svg);
}

async function loadDashboard() {
  const generation = ++dashboardGeneration;
  setHidden($("dashboard-loading"), false);
  for (const id of ["dashboard-error", "dashboard-data", "dashboard-blocks-card", "dashboard-trend-card"]) {
    setHidden($(id), true);
  }
  try {
    const stats = await invoke("get_dashboard_stats", { range: dashboardRange || null });
    if (generation !== dashboardGeneration) return;
    $("dashboard-total").textContent = String(stats.total_analyses);
    const dominant = stats.dominant_block;
    $("dashboard-dominant").textContent =
      typeof dominant === "string" && dominant !== "" ? blockLabel(dominant) : "—";
    setHidden($("dashboard-data"), false);
    renderBlockChart(stats.by_block, dominant);
    setHidden($("dashboard-blocks-card"), false);
    renderTrendChart(stats.trend);
    setHidden($("dashboard-trend-card"), false);
  } catch (err) {
    if (generation !== dashboardGeneration) return;
    $("dashboard-error-text").textContent =
      codedErrorMessage(err, "No se pudieron cargar las estadísticas", {});
    setHidden($("dashboard-error"), false);
  }
  setHidden($("dashboard-loading"), true);
}

function onRangeClick(event) {
  const tab = event.target.closest(".range-tab");
  if (!tab || !$("dashboard-range").contains(tab)) return;
  for (const other of document.querySelectorAll(".range-tab")) {
    other.classList.toggle("is-active", other === tab);
  }
  dashboardRange = tab.dataset.range ?? "";
  loadDashboard();
}

// ---------------------------------------------------------------------------------------------
// Start

$("view-nav").addEventListener("click", (event) => {
  const tab = event.target.closest(".nav-tab");
  if (tab && $("view-nav").contains(tab)) showView(tab.dataset.view);
});

invoke("get_session_status").then(
  (signedIn) => {
    if (signedIn === true) showAppView();
  },
  (err) => console.error("no se pudo comprobar la sesión existente:", errorText(err)),
);

$("login-btn").addEventListener("click", signIn);
$("start").addEventListener("click", () => simulate($("start"), "simulate_match_start"));
$("error").addEventListener("click", () => simulate($("error"), "simulate_error_event"));
$("end").addEventListener("click", endSession);
$("upload-clip").addEventListener("click", uploadClip);

$("profile-retry").addEventListener("click", () => loadProfile());
$("update-password").addEventListener("click", changePassword);
$("new-password").addEventListener("keydown", (event) => {
  if (event.key === "Enter") $("update-password").click();
});

$("history-retry").addEventListener("click", () => loadHistory({ reset: true }));
$("history-load-more").addEventListener("click", () => loadHistory({ reset: false }));
$("history-detail-back").addEventListener("click", () => showView("history-view"));
$("history-detail-retry").addEventListener("click", () => loadHistoryDetail());
$("share-create").addEventListener("click", createShareLink);
$("share-revoke").addEventListener("click", revokeShareLink);
$("share-copy").addEventListener("click", copyShareLink);

$("pricing-retry").addEventListener("click", () => loadPricingPlans());

$("dashboard-range").addEventListener("click", onRangeClick);
$("dashboard-retry").addEventListener("click", () => loadDashboard());

for (const [event, handler] of [
  ["clip-report-ready", onClipReport],
  ["session-report-ready", onSessionReport],
]) {
  const logFailure = (err) => console.error(`no se pudo escuchar ${event}:`, errorText(err));
  try {
    Promise.resolve(listen(event, handler)).catch(logFailure);
  } catch (err) {
    logFailure(err);
  }
}
