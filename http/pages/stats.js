// The live chart of the loop's busy and idle time. Chart.js is served by the
// admin server itself (Debian's libjs-chart.js).
"use strict";

const MAX_POINTS = 50;
const MIN_WINDOW = 50;
const TOKEN_KEY = "tarkoAdminToken";
const OPPOSITE = { min: "max", avg: "avg", max: "min" };
const TITLES = { busy_time: "Busy Time", idle_time: "Idle Time", load: "Server Load" };

const controls = ["source", "type", "window", "start"].map((id) => document.getElementById(id));
const [sourceSelect, typeSelect, windowInput, startButton] = controls;
const stopButton = document.getElementById("stop");
const title = document.getElementById("chart-title");
const current = document.getElementById("current");

const chart = new Chart(document.getElementById("chart"), {
  type: "line",
  data: {
    labels: [],
    datasets: [{ label: "Busy Time", data: [], borderColor: "#b6f23a", backgroundColor: "rgba(182, 242, 58, 0.15)", fill: true, tension: 0.25, pointRadius: 2 }],
  },
  options: {
    animation: false,
    maintainAspectRatio: false,
    scales: {
      x: { ticks: { color: "#8d99b8" }, grid: { color: "#24335c" } },
      y: { beginAtZero: true, ticks: { color: "#8d99b8" }, grid: { color: "#24335c" } },
    },
    plugins: { legend: { labels: { color: "#e6ebf5" } } },
  },
});

let timer = null;

function authHeaders() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  return token ? { Authorization: "Bearer " + token } : {};
}

// One statistic; null when the answer is not a 2xx or the request failed.
async function statistic(metric, type, windowMs) {
  try {
    const response = await fetch("/stats/" + metric + "/" + type + "/" + windowMs, { headers: authHeaders() });
    if (response.status === 401 && !sessionStorage.getItem(TOKEN_KEY)) {
      const token = window.prompt("This server asks for an access token:");
      if (token) sessionStorage.setItem(TOKEN_KEY, token);
    }
    if (!response.ok) return null;
    return Number(await response.json());
  } catch (e) {
    return null;
  }
}

async function sample(source, type, windowMs) {
  if (source !== "load") return statistic(source, type, windowMs);
  const [busy, idle] = await Promise.all([statistic("busy_time", type, windowMs), statistic("idle_time", OPPOSITE[type], windowMs)]);
  if (busy === null || idle === null) return null;
  const sum = busy + idle;
  return sum === 0 ? 0 : Number(((busy / sum) * 100).toFixed(2));
}

function timeLabel(date) {
  const two = (n) => String(n).padStart(2, "0");
  return two(date.getHours()) + ":" + two(date.getMinutes()) + ":" + two(date.getSeconds());
}

async function poll(source, type, windowMs) {
  const value = await sample(source, type, windowMs);
  if (value === null || timer === null) return;
  chart.data.labels.push(timeLabel(new Date()));
  chart.data.datasets[0].data.push(value);
  while (chart.data.labels.length > MAX_POINTS) {
    chart.data.labels.shift();
    chart.data.datasets[0].data.shift();
  }
  chart.update();
  current.textContent = value + (source === "load" ? " %" : " µs");
}

function start() {
  const windowMs = Number(windowInput.value);
  if (windowInput.value.trim() === "" || isNaN(windowMs) || windowMs < MIN_WINDOW) {
    window.alert("Please enter a valid duration (minimum 50ms).");
    return;
  }
  const source = sourceSelect.value;
  const type = typeSelect.value;
  const name = TITLES[source];
  const unit = source === "load" ? "Percentage" : "Microseconds";
  title.textContent = name + " (" + unit + ")";
  chart.data.labels = [];
  chart.data.datasets[0].data = [];
  chart.data.datasets[0].label = name;
  chart.options.scales.y.max = source === "load" ? 100 : undefined;
  chart.update();
  current.textContent = "-";
  controls.forEach((c) => (c.disabled = true));
  stopButton.disabled = false;
  const windowWhole = Math.floor(windowMs);
  timer = setInterval(() => poll(source, type, windowWhole), windowWhole);
  poll(source, type, windowWhole);
}

function stop() {
  clearInterval(timer);
  timer = null;
  controls.forEach((c) => (c.disabled = false));
  stopButton.disabled = true;
}

startButton.addEventListener("click", start);
stopButton.addEventListener("click", stop);
// The chart runs from the start with the controls' defaults.
start();
