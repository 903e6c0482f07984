"use strict";

// The control panel: reads the helper's configuration document (values, labels in the helper's
// language and what the helper tells of itself) and saves the four settings as form data; shows
// the tasks, with a Stop button for each running one, and the last refused requests from the
// diagnostics document. Same origin as the helper, so the relative paths work over HTTP and HTTPS
// alike, and the helper lets its own pages read the diagnostics.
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

  // The tasks and the refused requests, read again every two seconds while the page is in view:
  // one request at a time, none while the page is hidden.
  const diagnosticsPath = "/api/v1/diagnostics";
  const refreshMs = 2000;
  const activity = document.getElementById("activity");
  const diagnosticsUnavailable = document.getElementById("diagnosticsUnavailable");
  const stopStatus = document.getElementById("stopStatus");
  // The row of each task shown, by its id: updated in place, so that a Stop button stays where it
  // is while the list is read again.
  const taskRows = new Map();
  let refreshTimer = 0;
  let refreshing = false;
  let refreshAgain = false;

  const stateLabels = {
    starting: "stateStarting",
    running: "stateRunning",
    terminating: "stateTerminating",
    ended: "stateEnded",
  };
  // Where a refused request without an Origin came from, by its kind.
  const sourceLabels = {
    "navigation": "refusalNavigation",
    "no Fetch Metadata": "refusalNoFetchMetadata",
    "other user": "refusalOtherUser",
  };

  function duration(value) {
    const seconds = Math.max(0, Math.floor(Number(value) || 0));
    if (seconds < 60)
      return label("durationSeconds").replace("%1", seconds);
    if (seconds < 3600)
      return label("durationMinutes").replace("%1", Math.floor(seconds / 60)).replace("%2", seconds % 60);
    return label("durationHours").replace("%1", Math.floor(seconds / 3600)).replace("%2", Math.floor(seconds % 3600 / 60));
  }

  function cell(text, className) {
    const element = document.createElement("td");
    element.textContent = text;
    if (className)
      element.className = className;
    return element;
  }

  function taskRow(task) {
    const taskId = String(task.taskId);
    let row = taskRows.get(taskId);
    if (!row) {
      row = document.createElement("tr");
      row.dataset.taskId = taskId;
      for (const className of ["code", "", "code", "state", "number", "number", ""])
        row.append(cell("", className));
      const button = document.createElement("button");
      button.type = "button";
      button.className = "stop";
      button.dataset.label = "stopTask";
      button.textContent = label("stopTask");
      button.addEventListener("click", function () { stopTask(taskId, button); });
      row.lastElementChild.append(button);
      taskRows.set(taskId, row);
    }
    const cells = row.children;
    cells[0].textContent = taskId;
    cells[1].textContent = task.app || "";
    cells[2].textContent = task.origin || label("nativeTool");
    cells[2].className = task.origin ? "code" : "";
    cells[3].textContent = stateLabels[task.state] ? label(stateLabels[task.state]) : String(task.state || "");
    cells[4].textContent = task.pid ? String(task.pid) : "";
    cells[5].textContent = duration(task.ageSeconds);
    row.querySelector("button").hidden = task.state !== "running";
    return row;
  }

  function showTasks(tasks) {
    const body = document.getElementById("taskRows");
    const rows = tasks.map(taskRow);
    const shown = new Set(rows);
    for (const [taskId, row] of taskRows) {
      if (!shown.has(row)) {
        row.remove();
        taskRows.delete(taskId);
      }
    }
    // Only rows out of place move, so a button that has the focus keeps it.
    rows.forEach(function (row, index) {
      if (body.children[index] !== row)
        body.insertBefore(row, body.children[index] || null);
    });
    document.getElementById("taskTable").hidden = rows.length === 0;
    document.getElementById("noTasks").hidden = rows.length !== 0;
  }

  function showRefusals(refusals) {
    // The newest first.
    const rows = refusals.slice().reverse().map(function (refusal) {
      const row = document.createElement("tr");
      const time = new Date(refusal.time);
      const request = [refusal.method, refusal.path].filter(Boolean).join(" ");
      row.append(
        cell(isNaN(time) ? String(refusal.time || "") : time.toLocaleString(document.documentElement.lang)),
        cell(refusal.kind || "", "code"),
        cell(refusal.origin || label(sourceLabels[refusal.kind] || "refusalNoOrigin"), refusal.origin ? "code" : ""),
        cell(request || "\u2014", "code"),
        cell(String(refusal.count || 1), "number"));
      if (refusal.reason)
        row.title = refusal.reason;
      return row;
    });
    document.getElementById("refusalRows").replaceChildren(...rows);
    document.getElementById("refusalTable").hidden = rows.length === 0;
    document.getElementById("noRefusals").hidden = rows.length !== 0;
  }

  async function refresh() {
    if (refreshing) {
      refreshAgain = true;
      return;
    }
    refreshing = true;
    clearTimeout(refreshTimer);
    try {
      const response = await fetch(diagnosticsPath, { cache: "no-store" });
      if (!response.ok)
        throw new Error("HTTP " + response.status);
      const diagnostics = await response.json();
      showTasks(Array.isArray(diagnostics.tasks) ? diagnostics.tasks : []);
      showRefusals(Array.isArray(diagnostics.refusals) ? diagnostics.refusals : []);
      activity.hidden = false;
      diagnosticsUnavailable.hidden = true;
    } catch (error) {
      activity.hidden = true;
      diagnosticsUnavailable.hidden = false;
    } finally {
      refreshing = false;
      if (refreshAgain) {
        refreshAgain = false;
        refresh();
      } else if (!document.hidden) {
        refreshTimer = setTimeout(refresh, refreshMs);
      }
    }
  }

  document.addEventListener("visibilitychange", function () {
    clearTimeout(refreshTimer);
    if (!document.hidden && !form.hidden)
      refresh();
  });

  async function stopTask(taskId, button) {
    button.disabled = true;
    stopStatus.textContent = "";
    try {
      const response = await fetch("/api/v1/tasks/" + encodeURIComponent(taskId) + "/stop",
                                   { method: "POST", cache: "no-store" });
      if (!response.ok)
        throw new Error("HTTP " + response.status);
    } catch (error) {
      stopStatus.textContent = label("stopError");
      button.disabled = false;
    }
    refresh();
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
      return;
    }
    refresh();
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
