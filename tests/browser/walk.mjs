// Walks the monitor pages of a running server in Debian's Chromium:
// home -> metrics, home -> application -> lobbies -> games -> game -> actor
// details, then the stats page, whose chart runs from the start. Fails on any
// console error, page error, failed request, request to another host or
// unexpected dialog; checks that a client-chosen <script> text is shown as
// text, that well-known properties carry their names and that a game without
// a limit says so; keeps a screenshot of each page.
//
// node walk.mjs <base url> <screenshot dir> <game id> <injected property text> <open game id>
// (the first game has at most 8 players, the open one no limit)

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [baseUrl, shotDir, gameId, injectedText, openGameId] = process.argv.slice(2);
if (!baseUrl || !shotDir || !gameId || !injectedText || !openGameId) {
  console.error("usage: node walk.mjs <base url> <screenshot dir> <game id> <injected text> <open game id>");
  process.exit(2);
}
mkdirSync(shotDir, { recursive: true });
const origin = new URL(baseUrl).origin;
const problems = [];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.on("console", (message) => {
    if (message.type() === "error") problems.push("console error: " + message.text());
  });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("requestfailed", (request) => problems.push("failed request: " + request.url() + " " + (request.failure()?.errorText ?? "")));
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith("blob:") && !url.startsWith("data:") && new URL(url).origin !== origin)
      problems.push("request to another host: " + url);
  });
  page.on("response", (response) => {
    if (response.status() >= 400) problems.push("HTTP " + response.status() + " for " + response.url());
  });
  page.on("dialog", async (dialog) => {
    problems.push("unexpected dialog: " + dialog.message());
    await dialog.dismiss();
  });

  const shot = async (name) => {
    await page.waitForLoadState("networkidle");
    await page.screenshot({ path: join(shotDir, name + ".png"), fullPage: true });
    console.log("screenshot " + name + ".png");
  };
  const expect = (condition, what) => {
    if (!condition) problems.push("check failed: " + what);
  };

  await page.goto(baseUrl + "/");
  await page.getByText("Server Overview").waitFor();
  await page.locator(".card", { hasText: "demo" }).waitFor();
  expect((await page.title()) === "Tarko Server Monitor", "home page title");
  expect((await page.getByRole("link", { name: "Statistics" }).getAttribute("href")) === "/stats", "the Statistics link opens /stats");
  await shot("home");

  await page.getByRole("link", { name: "Metrics" }).click();
  await page.locator("#metrics", { hasText: "tarko_" }).waitFor();
  expect((await page.locator("a[href='/metrics']").count()) === 1, "the metrics view links /metrics");
  await shot("metrics");
  await page.locator("#breadcrumbs a", { hasText: "Home" }).click();
  await page.locator(".card", { hasText: "demo" }).waitFor();

  await page.locator(".card", { hasText: "demo" }).click();
  await page.getByText("Browse lobbies & games").waitFor();
  await shot("application");

  await page.locator(".card", { hasText: "Lobbies (" }).click();
  await page.getByRole("button", { name: "View Games" }).first().waitFor();
  await shot("lobbies");

  await page.getByRole("button", { name: "View Games" }).first().click();
  const gameCell = page.locator("td", { hasText: gameId });
  await gameCell.first().waitFor();
  expect((await gameCell.first().textContent()) === gameId, "game id shown as text in the games table");
  const gameRow = page.locator("tr", { has: gameCell.first() });
  const openRow = page.locator("tr", { has: page.locator("td", { hasText: openGameId }) });
  expect((await gameRow.locator("td").nth(1).textContent()) === "2/8", "players of a game of at most 8");
  expect((await openRow.locator("td").nth(1).textContent()) === "1 (no limit)", "players of a game without a limit");
  // The filter hides rows without the text, the count follows.
  await page.getByPlaceholder("Filter...").fill("no game has this id");
  await page.getByText("Total: 0 entries").waitFor();
  await page.getByPlaceholder("Filter...").fill("");
  await page.getByText("Total: 2 entries").waitFor();
  await shot("games");

  await gameRow.getByRole("button", { name: "Inspect" }).click();
  const heading = page.locator("h2", { hasText: "Game: " });
  await heading.waitFor();
  expect((await heading.textContent()) === "Game: " + gameId, "game id shown as text in the heading");
  const props = await page.locator("#game-props").textContent();
  expect(props.includes(JSON.stringify(injectedText).slice(1, -1)), "injected property shown as text: " + props);
  const maxPlayers = page.locator("#game-props tr", { has: page.locator("td", { hasText: /^255$/ }) }).locator("td");
  expect((await maxPlayers.allTextContents()).join("|") === "255|MaxPlayers|8", "key 255 shown with its name");
  expect((await page.locator("script").count()) === 1, "no script element added by client texts");
  await shot("game");

  await page.getByRole("button", { name: "Detail" }).first().click();
  await page.getByText("Properties:").waitFor();
  await page.getByText("Groups:").waitFor();
  await page.getByRole("button", { name: "Close" }).waitFor();
  await shot("actor");

  await page.goto(baseUrl + "/stats");
  expect((await page.title()) === "Server Performance Metrics", "stats page title");
  // The chart runs without pressing Start Monitor. Polled with evaluate: waitForFunction would need eval, which the page's
  // Content-Security-Policy rightly forbids.
  const points = () => page.evaluate(() => Chart.getChart("chart").data.datasets[0].data.length);
  for (let tries = 0; tries < 150 && (await points()) < 2; tries++) await page.waitForTimeout(100);
  expect((await points()) >= 2, "the chart draws points");
  await page.locator("#current", { hasText: "µs" }).waitFor();
  await shot("stats");
  await page.getByRole("button", { name: "Stop" }).click();

  await context.close();
} catch (error) {
  problems.push("walk failed: " + error.message);
} finally {
  await browser.close();
}

if (problems.length) {
  for (const problem of problems) console.error(problem);
  process.exit(1);
}
console.log("monitor pages walked without a problem");
