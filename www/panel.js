"use strict";

// The control panel: reads the helper's configuration document (values and labels in the
// helper's language) and saves the four settings as form data. Same origin as the helper, so the
// relative paths work over HTTP and HTTPS alike.
(function () {
  const configPath = "/api/v1/config";
  const form = document.getElementById("settings");
  const status = document.getElementById("status");
  const saveButton = document.getElementById("save");
  let labels = {};

  function showLabels(strings) {
    labels = strings || {};
    document.querySelectorAll("[data-label]").forEach(function (element) {
      const text = labels[element.dataset.label];
      if (typeof text === "string" && text !== "")
        element.textContent = text;
    });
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
      showLabels(config.strings);
      showConfig(config.config);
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
      showLabels(saved.strings);
      // The answer holds the values as stored, clamped where the helper clamps them.
      showConfig(saved.config);
      showStatus(true);
    } catch (error) {
      showStatus(false);
    } finally {
      saveButton.disabled = false;
    }
  });

  load();
})();
