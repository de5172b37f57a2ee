// The monitor's router and views. Everything a client of the game server
// chose (application, user and game ids, property values) reaches the page
// as text nodes only, and every id in a path is URL-encoded, so no client
// can put markup or script into the operator's page.
"use strict";

const content = document.getElementById("content");
const breadcrumbs = document.getElementById("breadcrumbs");
const loading = document.getElementById("loading");
const TOKEN_KEY = "tarkoAdminToken";
const CONNECTED = 2;

let pending = 0;
let lastData = null;
let names = null;  // {game: {"255": "MaxPlayers", ...}, actor: {...}}, asked for once

// ---- DOM helpers ----------------------------------------------------------

// el("td", {className: "mono"}, "text", node...): strings become text nodes.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "onclick") node.addEventListener("click", value);
    else if (key === "dataset") Object.assign(node.dataset, value);
    else node[key] = value;
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function dot(yes) {
  return el("span", {}, el("span", { className: "dot " + (yes ? "green" : "red") }), yes ? "Yes" : "No");
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

const enc = encodeURIComponent;

// ---- requests ---------------------------------------------------------------

function authHeaders() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  return token ? { Authorization: "Bearer " + token } : {};
}

// GET one API path; the parsed answer (with `text`, the answer's text), or
// an Error after the alert.
async function api(path, { quiet = false, text: asText = false } = {}) {
  pending++;
  loading.hidden = false;
  try {
    const response = await fetch(path, { headers: authHeaders() });
    if (response.status === 401) {
      const token = window.prompt("This server asks for an access token:");
      if (token) {
        sessionStorage.setItem(TOKEN_KEY, token);
        return api(path, { quiet, text: asText });
      }
    }
    const text = await response.text();
    let data;
    try {
      data = JSON.parse(text);
    } catch (e) {
      data = undefined;
    }
    if (!response.ok) {
      const message = data && data.error !== undefined ? "API Error: " + data.error : "Error " + response.status;
      if (!quiet) window.alert(message);
      throw new Error(message);
    }
    return asText ? text : data;
  } finally {
    pending--;
    loading.hidden = pending === 0;
  }
}

// The server's names of the property keys it keeps itself.
async function propertyNames() {
  if (!names) names = await api("/property-names");
  return names;
}

// ---- tables -----------------------------------------------------------------

// A property table: one row per key with the key's name where the server
// gives one, and the value as JSON text.
function propertiesTable(props, keyNames, id) {
  const body = el("tbody", {});
  for (const [key, value] of Object.entries(props || {})) {
    body.append(el("tr", {},
      el("td", { className: "mono" }, key),
      el("td", {}, keyNames[key] || ""),
      el("td", { className: "mono" }, JSON.stringify(value))));
  }
  if (!body.firstChild) return el("div", { className: "empty", id }, "No properties");
  return el("table", { id }, el("thead", {}, el("tr", {}, el("th", {}, "Key"), el("th", {}, "Name"), el("th", {}, "Value"))), body);
}

// columns: [{title, value(row) -> text or number, render(row) -> Node?}]
function table(rows, columns, raw) {
  lastData = raw;
  const wrap = el("div", {});
  if (!rows.length) {
    wrap.append(el("div", { className: "empty" }, "No data available."));
    return wrap;
  }
  const filter = el("input", { type: "search", placeholder: "Filter..." });
  const save = el("button", { className: "btn", type: "button", onclick: saveJson }, "Save JSON");
  wrap.append(el("div", { className: "toolbar" }, filter, el("span", { className: "grow" }), save));

  const headRow = el("tr", {});
  const body = el("tbody", {});
  const total = el("div", { className: "total" });
  let sortIndex = -1;
  let ascending = true;

  function cellValue(row, column) {
    const value = column.value(row);
    return value === undefined || value === null ? "" : value;
  }

  function render() {
    const needle = filter.value.trim().toLowerCase();
    let shown = rows.slice();
    if (sortIndex >= 0) {
      const column = columns[sortIndex];
      shown.sort((a, b) => {
        const x = cellValue(a, column);
        const y = cellValue(b, column);
        const nx = Number(x);
        const ny = Number(y);
        const numeric = String(x).trim() !== "" && String(y).trim() !== "" && !isNaN(nx) && !isNaN(ny);
        const order = numeric ? nx - ny : String(x).toLowerCase().localeCompare(String(y).toLowerCase());
        return ascending ? order : -order;
      });
    }
    clear(body);
    let count = 0;
    for (const row of shown) {
      const texts = columns.map((column) => String(cellValue(row, column)));
      if (needle && !texts.some((text) => text.toLowerCase().includes(needle))) continue;
      count++;
      const tr = el("tr", {});
      columns.forEach((column, i) => {
        tr.append(el("td", { className: column.mono ? "mono" : "" }, column.render ? column.render(row, tr) : texts[i]));
      });
      body.append(tr);
    }
    total.textContent = "Total: " + count + " entries";
  }

  columns.forEach((column, i) => {
    const th = el("th", {
      onclick: () => {
        ascending = sortIndex === i ? !ascending : true;
        sortIndex = i;
        headRow.querySelectorAll("th").forEach((h) => h.classList.remove("sorted-asc", "sorted-desc"));
        th.classList.add(ascending ? "sorted-asc" : "sorted-desc");
        render();
      },
    }, column.title);
    headRow.append(th);
  });
  filter.addEventListener("input", render);
  wrap.append(el("table", {}, el("thead", {}, headRow), body), total);
  render();
  return wrap;
}

function saveJson() {
  if (lastData === null || lastData === undefined) {
    window.alert("No data to save.");
    return;
  }
  const blob = new Blob([JSON.stringify(lastData, null, 2)], { type: "application/json" });
  const url = URL.createObjectURL(blob);
  const link = el("a", { href: url, download: "export_" + Date.now() + ".json" });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// ---- navigation ---------------------------------------------------------------

// Views live in the location hash, each part URL-encoded: #/app/<id>/...
function go(...parts) {
  location.hash = "#/" + parts.map(enc).join("/");
}

function crumbs(list) {
  clear(breadcrumbs);
  const all = [["Home", []]].concat(list);
  all.forEach(([label, parts], i) => {
    if (i > 0) breadcrumbs.append(el("span", { className: "sep" }, "/"));
    if (i === all.length - 1) breadcrumbs.append(el("span", {}, label));
    else breadcrumbs.append(el("a", { onclick: () => go(...parts) }, label));
  });
}

function panel(title, ...children) {
  return el("section", { className: "panel" }, title ? el("h2", {}, title) : null, ...children);
}

function show(...nodes) {
  clear(content);
  content.append(...nodes);
}

// ---- views ------------------------------------------------------------------

async function homeView() {
  crumbs([]);
  const apps = await api("/apps");
  lastData = apps;
  const cards = el("div", { className: "cards" });
  for (const app of apps) {
    cards.append(el("div", { className: "card", onclick: () => go("app", app.id) },
      el("div", { className: "title" }, app.id),
      el("div", { className: "meta" }, "Ver: " + app.version),
      el("div", { className: "meta" }, app.lobbies_count + " Lobbies")));
  }
  show(panel("Server Overview",
    el("div", { className: "toolbar" },
      el("button", { className: "btn primary", type: "button", onclick: () => go("connections") }, "View All Connections")),
    apps.length ? cards : el("div", { className: "empty" }, "No applications found.")));
}

async function connectionsView() {
  crumbs([["Connections", ["connections"]]]);
  const list = await api("/connections");
  show(panel("Global Connections", table(list, [
    { title: "Address", value: (c) => c.address, mono: true },
    { title: "PeerID", value: (c) => c.peer_id, mono: true },
    { title: "State", value: (c) => (c.state === CONNECTED ? "Connected" : c.state) },
    { title: "RTT", value: (c) => c.stats.rtt + "ms", mono: true },
    { title: "Loss", value: (c) => c.stats.packet_loss_crc + c.stats.packet_loss_challenge, mono: true },
    { title: "User", value: (c) => (c.auth ? c.auth.user_id : "-"), mono: true },
    { title: "App", value: (c) => (c.auth ? c.auth.app_id : "-") },
  ], list)));
}

async function appView(id) {
  crumbs([["App: " + id, ["app", id]]]);
  const app = await api("/apps/" + enc(id));
  lastData = app;
  show(panel("App: " + app.id + " (" + app.version + ")",
    el("div", { className: "cards" },
      el("div", { className: "card", onclick: () => go("app", id, "connections") },
        el("div", { className: "title" }, "Connections"),
        el("div", { className: "meta" }, "View authenticated sessions")),
      el("div", { className: "card", onclick: () => go("app", id, "lobbies") },
        el("div", { className: "title" }, "Lobbies (" + app.lobbies_count + ")"),
        el("div", { className: "meta" }, "Browse lobbies & games")))));
}

async function appConnectionsView(id) {
  crumbs([["App: " + id, ["app", id]], ["Connections", ["app", id, "connections"]]]);
  const list = await api("/apps/" + enc(id) + "/connections");
  show(panel("Connections of " + id, table(list, [
    { title: "PeerID", value: (c) => c.peer_id, mono: true },
    { title: "User", value: (c) => c.user_id, mono: true },
    { title: "Address", value: (c) => c.address, mono: true },
    { title: "RTT (ms)", value: (c) => c.stats.rtt, mono: true },
    { title: "Out", value: (c) => c.stats.bytes_out + " B", mono: true },
  ], list)));
}

async function lobbiesView(id) {
  crumbs([["App: " + id, ["app", id]], ["Lobbies", ["app", id, "lobbies"]]]);
  const list = await api("/apps/" + enc(id) + "/lobbies");
  show(panel("Lobbies of " + id, table(list, [
    { title: "Name", value: (l) => l.name },
    { title: "Type", value: (l) => l.type, mono: true },
    { title: "Games", value: (l) => l.games_count, mono: true },
    { title: "Peers", value: (l) => l.peer_count, mono: true },
    { title: "", value: () => "", render: (l) => el("button", { className: "btn", type: "button", onclick: () => go("app", id, "lobby", l.name, "games") }, "View Games") },
  ], list)));
}

async function gamesView(id, lobby) {
  crumbs([["App: " + id, ["app", id]], ["Lobbies", ["app", id, "lobbies"]], ["Lobby: " + lobby, ["app", id, "lobby", lobby, "games"]]]);
  const list = await api("/apps/" + enc(id) + "/lobbies/" + enc(lobby) + "/games");
  show(panel("Games in " + lobby, table(list, [
    { title: "ID", value: (g) => g.id, mono: true },
    // A maximum of 0 means no limit.
    { title: "Players", value: (g) => (g.max_players ? g.player_count + "/" + g.max_players : g.player_count + " (no limit)"), mono: true },
    { title: "Open", value: (g) => (g.is_open ? "Yes" : "No"), render: (g) => dot(g.is_open) },
    { title: "Visible", value: (g) => (g.is_visible ? "Yes" : "No"), render: (g) => dot(g.is_visible) },
    { title: "", value: () => "", render: (g) => el("button", { className: "btn", type: "button", onclick: () => go("app", id, "lobby", lobby, "game", g.id) }, "Inspect") },
  ], list)));
}

function groupList(bits) {
  const groups = [];
  for (let i = 0; i < bits.length; i++) if (bits[bits.length - 1 - i] === "1") groups.push(i);
  return groups.length ? groups.join(", ") : "none";
}

async function toggleActor(base, actor, row, button) {
  const next = row.nextElementSibling;
  if (next && next.classList.contains("detail-row")) {
    next.remove();
    button.textContent = "Detail";
    return;
  }
  button.textContent = "Close";
  const cell = el("td", { colSpan: 3 }, "Loading...");
  row.after(el("tr", { className: "detail-row" }, cell));
  try {
    const [details, keyNames] = await Promise.all([api(base + "/actors/" + enc(actor.actor_id), { quiet: true }), propertyNames()]);
    const info = details.connection_info;
    clear(cell);
    cell.append(
      el("h3", {}, "Properties:"), propertiesTable(details.props, keyNames.actor, "actor-props-" + actor.actor_id),
      el("h3", {}, "Connection:"),
      el("div", { className: "mono" }, "Peer ID: " + (info ? info.peer_id : "N/A") + (info ? "  RTT: " + info.rtt + " ms" : "")),
      el("h3", {}, "Groups:"), el("div", { className: "mono" }, groupList(details.interest_groups)));
  } catch (e) {
    cell.textContent = "Error loading data.";
  }
}

function fact(label, value) {
  return el("div", { className: "fact" }, el("div", { className: "label" }, label), el("div", { className: "value" }, value));
}

async function gameView(id, lobby, gameId) {
  crumbs([["App: " + id, ["app", id]], ["Lobbies", ["app", id, "lobbies"]], ["Lobby: " + lobby, ["app", id, "lobby", lobby, "games"]], ["Game: " + gameId, ["app", id, "lobby", lobby, "game", gameId]]]);
  const base = "/apps/" + enc(id) + "/lobbies/" + enc(lobby) + "/games/" + enc(gameId);
  const [game, actors, keyNames] = await Promise.all([api(base), api(base + "/actors"), propertyNames()]);
  lastData = game;
  const master = actors.find((a) => a.actor_id === game.master_client_id);
  const masterText = master && master.user_id ? master.user_id + " (ID: " + game.master_client_id + ")" : String(game.master_client_id);

  let actorsNode;
  if (!actors.length) {
    actorsNode = el("div", { className: "empty" }, "No actors");
  } else {
    const body = el("tbody", {});
    for (const actor of actors) {
      const row = el("tr", {});
      const button = el("button", { className: "btn", type: "button" }, "Detail");
      button.addEventListener("click", () => toggleActor(base, actor, row, button));
      row.append(el("td", { className: "mono" }, actor.actor_id), el("td", { className: "mono" }, actor.user_id), el("td", {}, button));
      body.append(row);
    }
    actorsNode = el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, "ID"), el("th", {}, "User"), el("th", {}, ""))), body);
  }
  show(
    panel("Game: " + game.id,
      el("div", { className: "facts" },
        fact("Master Client", masterText),
        fact("Player TTL", game.player_ttl + "ms"),
        fact("Empty TTL", game.empty_room_ttl + "ms"),
        fact("Flags", game.flags))),
    panel("Properties", propertiesTable(game.full_props, keyNames.game, "game-props")),
    panel("Actors", actorsNode));
}

async function metricsView() {
  crumbs([["Metrics", ["metrics"]]]);
  const text = await api("/metrics", { text: true });
  lastData = null;
  show(panel("Metrics",
    el("p", { className: "meta" }, "The counters in the Prometheus text format, as a scraper reads them at ",
      el("a", { href: "/metrics" }, "/metrics"), "."),
    el("pre", { id: "metrics" }, text)));
}

// ---- router -------------------------------------------------------------------

async function route() {
  const parts = location.hash.replace(/^#\/?/, "").split("/").filter((p) => p !== "").map(decodeURIComponent);
  const [view, id, what, lobby, sub, game] = parts;
  try {
    if (view === "connections") await connectionsView();
    else if (view === "metrics") await metricsView();
    else if (view === "app" && what === undefined) await appView(id);
    else if (view === "app" && what === "connections") await appConnectionsView(id);
    else if (view === "app" && what === "lobbies") await lobbiesView(id);
    else if (view === "app" && what === "lobby" && sub === "games") await gamesView(id, lobby);
    else if (view === "app" && what === "lobby" && sub === "game") await gameView(id, lobby, game);
    else await homeView();
  } catch (e) {
    // The alert has told the operator; the view stays as it was.
  }
}

document.getElementById("refresh").addEventListener("click", route);
window.addEventListener("hashchange", route);
route();
