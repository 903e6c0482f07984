"use strict";

// The control panel: reads the helper's configuration document (values, labels in the helper's
// language and what the helper tells of itself) and saves the four settings as form data. Same
// origin as the helper, so the relative paths work over HTTP and HTTPS alike.
(function () {
  const configPath = "/api/v1/config";
  const form = document.getElementById("settings");
  const status = document.getElementById("status");
  const saveButton = document.getElementById("save");
  let labels = {};

  // The form field of each setting the administrator's policy can lock, by its key there.
  const formFields = {
    "config/betaBuilds": "includeBetaBuilds",
    "config/updateUrl": "updateUrlOverride",
    "config/updateInterval": "updateInterval",
    "config/logLevel": "logLevel",
  };
  // The label of each locked value, how its value reads and whether that is an address.
  const lockedRows = {
    "config/allowedOrigins": ["allowedOrigins", (value) => value || label("noOtherSites"), true],
    "config/updateUrl": ["updateUrl", (value) => value, true],
    "config/updateInterval": ["updateInterval",
                              (value) => Number(value) === -1 ? label("never") : label("seconds").replace("%1", value)],
    "config/betaBuilds": ["includeBetaBuilds", (value) => label(value ? "on" : "off")],
    "config/disableCrashReports": ["crashReports", (value) => label(value ? "off" : "on")],
    "config/disableAnonStats": ["anonymousStatistics", (value) => label(value ? "off" : "on")],
    "config/logLevel": ["logLevel", logLevelText],
    "config/disableControlPanel": ["controlPanel", (value) => label(value ? "off" : "on")],
    "config/cacheLimitMiB": ["cacheLimit",
                             (value) => Number(value) === 0 ? label("noLimit") : label("mebibytes").replace("%1", value)],
  };

  function label(key) {
    return typeof labels[key] === "string" ? labels[key] : key;
  }

  function logLevelText(value) {
    const option = form.logLevel.querySelector(`option[value="${CSS.escape(String(value))}"]`);
    return option ? option.textContent : String(value);
  }

  function showLabels(strings) {
    labels = strings || {};
    document.querySelectorAll("[data-label]").forEach(function (element) {
      const text = labels[element.dataset.label];
      if (typeof text === "string" && text !== "")
        element.textContent = text;
    });
    document.documentElement.lang = labels.language || "en";
    if (labels.kestroviaHelperControlPanel)
      document.title = labels.kestroviaHelperControlPanel;
    const unavailable = document.getElementById("unavailable");
    if (labels.saveError)
      unavailable.textContent = labels.saveError;
  }

  function showConfig(config) {
    form.includeBetaBuilds.checked = config.includeBetaBuilds === true;
    form.updateUrlOverride.value = config.updateUrlOverride || "";
    form.updateInterval.value = config.updateInterval || "";
    form.logLevel.value = String(config.logLevel !== undefined ? config.logLevel : "4");
    document.getElementById("logLocation").textContent = config.logLocation || "";
  }

  function row(name, value, isAddress) {
    const element = document.createElement("div");
    element.className = "row";
    const nameElement = document.createElement("span");
    nameElement.className = "name";
    nameElement.textContent = name;
    const valueElement = document.createElement(isAddress ? "output" : "span");
    valueElement.textContent = value;
    element.append(nameElement, valueElement);
    return element;
  }

  function showHelper(helper) {
    if (!helper)
      return;
    document.getElementById("installation").textContent =
      label(helper.installation === "perUser" ? "installationPerUser" : "installationPerMachine");
    document.getElementById("port").textContent = String(helper.port);
    document.getElementById("encryption").textContent = label(helper.scheme === "https" ? "encrypted" : "notEncrypted");
    const origins = document.getElementById("allowedOrigins");
    origins.replaceChildren();
    const entries = Array.isArray(helper.allowedOrigins) ? helper.allowedOrigins : [];
    for (const origin of entries.length ? entries : [label("noOtherSites")]) {
      const item = document.createElement("li");
      item.textContent = origin;
      origins.append(item);
    }

    const locked = helper.locked || {};
    for (const [key, field] of Object.entries(formFields)) {
      const isLocked = Object.prototype.hasOwnProperty.call(locked, key);
      form[field].disabled = isLocked;
      document.querySelector(`[data-lock="${field}"]`).hidden = !isLocked;
    }
    const rows = document.getElementById("lockedValues");
    rows.replaceChildren();
    for (const [key, value] of Object.entries(locked)) {
      const [name, format, isAddress] = lockedRows[key] || [key, String, true];
      rows.append(row(label(name), format(value), isAddress));
    }
    document.getElementById("policyFile").textContent = helper.policyFile || "";
    document.getElementById("policy").hidden = Object.keys(locked).length === 0;
  }

  function showDocument(configuration) {
    showLabels(configuration.strings);
    showConfig(configuration.config);
    showHelper(configuration.helper);
  }

  function showStatus(ok) {
    status.textContent = ok ? (labels.saveSuccess || "Helper settings updated.")
                            : (labels.saveError || "Error updating Helper settings!");
    status.className = ok ? "ok" : "error";
  }

  async function readDocument(response) {
    if (!response.ok)
      throw new Error("HTTP " + response.status);
    const document = await response.json();
    if (!document || typeof document.config !== "object")
      throw new Error("not a configuration document");
    return document;
  }

  async function load() {
    try {
      const [config, version] = await Promise.all([
        fetch(configPath, { cache: "no-store" }).then(readDocument),
        fetch("/api/v1/version", { cache: "no-store" }).then(function (r) { return r.json(); }).catch(function () { return null; }),
      ]);
      showDocument(config);
      if (version && version.version)
        document.getElementById("version").textContent = version.version.version + " (" + version.version.build + ")";
      form.hidden = false;
    } catch (error) {
      document.getElementById("unavailable").hidden = false;
    }
  }

  form.addEventListener("submit", async function (event) {
    event.preventDefault();
    const body = new URLSearchParams();
    body.set("includeBetaBuilds", form.includeBetaBuilds.checked ? "true" : "false");
    body.set("updateUrlOverride", form.updateUrlOverride.value.trim());
    body.set("updateInterval", form.updateInterval.value.trim());
    body.set("logLevel", form.logLevel.value);
    saveButton.disabled = true;
    status.textContent = "";
    try {
      const saved = await fetch(configPath, { method: "POST", body: body, cache: "no-store" }).then(readDocument);
      // The answer holds the values as stored, clamped where the helper clamps them, and the
      // policy's values where it locks them.
      showDocument(saved);
      showStatus(true);
    } catch (error) {
      showStatus(false);
    } finally {
      saveButton.disabled = false;
    }
  });

  load();
})();
