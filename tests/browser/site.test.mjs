// Browser test of the sample site: the host simulator and a web server with the gateway
// started here, Debian's chromium driven by playwright-core, clicking through the inquiry, a
// conversation to its end, a conversation ended by the user, a stale page sent again and a
// host that is down.  A screenshot of every step goes to OUT_DIR/screenshots.  SETUP is
// lighttpd-cgi (lighttpd with ztk-cgi, the default) or nginx-fcgi (nginx with ztk-fcgi):
// the same walk through either front door.
//
// usage: node site.test.mjs BUILD_DIR SOURCE_DIR OUT_DIR [SETUP]
// Exit 0: passed; 1: failed; 77: skipped (the web server, ztk-fcgi, chromium or
// playwright-core missing).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, accessSync, constants } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const [buildDir, sourceDir, outDir, setup = 'lighttpd-cgi'] = process.argv.slice(2);
const SETUPS = {
  'lighttpd-cgi': { server: 'lighttpd', mode: 'cgi' },
  'nginx-fcgi': { server: 'nginx', mode: 'fcgi' },
};
if (!buildDir || !sourceDir || !outDir || !SETUPS[setup]) {
  console.error('usage: node site.test.mjs BUILD_DIR SOURCE_DIR OUT_DIR [lighttpd-cgi|nginx-fcgi]');
  process.exit(2);
}
const { server, mode } = SETUPS[setup];

function skip(reason) {
  console.log(`SKIPPED: ${reason}`);
  process.exit(SKIP);
}

function executable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function findProgram(name, extra = []) {
  for (const dir of [...(process.env.PATH || '').split(':'), ...extra]) {
    const file = path.join(dir, name);
    if (dir && executable(file)) return file;
  }
  return null;
}

const serverPath = findProgram(server, ['/usr/sbin', '/usr/local/sbin']);
if (!serverPath) skip(`${server} is not installed (Debian package ${server})`);
const fcgiPath = path.join(buildDir, 'samples/fcgi/ztk-fcgi');
if (mode === 'fcgi' && !executable(fcgiPath)) skip('ztk-fcgi is not built');
const chromiumPath = process.env.ZTK_CHROMIUM || findProgram('chromium');
if (!chromiumPath) skip('chromium is not installed (Debian package chromium)');
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  skip(`playwright-core is not installed: run "npm ci" in ${here} (${e.code || e.message})`);
}

const hostsimPath = path.join(buildDir, 'tools/hostsim/ztk-hostsim');
const cgiPath = path.join(buildDir, 'samples/cgi/ztk-cgi');
for (const p of [hostsimPath, cgiPath]) {
  if (!executable(p)) {
    console.error(`FAILED: ${p} is not built`);
    process.exit(1);
  }
}

// Only this run's pages: the screenshots of an earlier run are removed first.
const shots = path.join(outDir, 'screenshots');
rmSync(shots, { recursive: true, force: true });
mkdirSync(shots, { recursive: true });
const siteDir = path.join(outDir, 'site');
const children = [];

// Starts a child and resolves with it once `ready(child)` resolves.
function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  child.exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, sig })));
  child.errText = '';
  child.stderr.on('data', (d) => { child.errText += d; });
  children.push(child);
  return child;
}

async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  await child.exited;
}

// The simulator announces its port on its first output line.
async function startHostsim() {
  const sim = start(hostsimPath, ['--port', '0', '--log', path.join(outDir, 'hostsim.log')]);
  const lines = createInterface({ input: sim.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    sim.exited.then(() => null),
  ]);
  const m = /^listening on 127\.0\.0\.1:(\d+)$/.exec(first || '');
  if (!m) throw new Error(`the host simulator did not start: ${first} ${sim.errText}`);
  sim.port = Number(m[1]);
  return sim;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// ztk-fcgi on a Unix socket of its own (a socket's path has at most 107 bytes).
const socketDir = path.join(outDir, 'run').length < 90 ? path.join(outDir, 'run')
  : path.join(os.tmpdir(), `ztk-browser-${process.pid}`);
const fcgiSocket = path.join(socketDir, 'ztk-fcgi.sock');
let gateway;

async function startGateway() {
  rmSync(socketDir, { recursive: true, force: true });
  mkdirSync(socketDir, { recursive: true });
  gateway = start(fcgiPath, ['--site', path.join(siteDir, 'cgi-bin'), '--listen', `unix:${fcgiSocket}`,
    '--workers', '2']);
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline && gateway.exitCode === null) {
    if (existsSync(fcgiSocket)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`ztk-fcgi did not start: ${gateway.errText}`);
}

// The web server has no port 0: take a port the system just handed out, and try another one
// when somebody else took it in between (the server then ends at once).
async function startWebServer(hostPort) {
  for (let attempt = 1; attempt <= 5; ++attempt) {
    const port = await freePort();
    const made = spawnSync('bash', [path.join(sourceDir, 'samples/site/make-site.sh'),
      '--server', server, '--mode', mode, '--fcgi', `unix:${fcgiSocket}`, buildDir,
      sourceDir, siteDir, String(hostPort), String(port)], { encoding: 'utf8' });
    if (made.status !== 0) throw new Error(`make-site.sh failed: ${made.stderr}`);
    if (mode === 'fcgi' && !gateway) await startGateway();
    const web = server === 'lighttpd'
      ? start(serverPath, ['-D', '-f', path.join(siteDir, 'lighttpd.conf')])
      : start(serverPath, ['-p', path.join(siteDir, 'nginx'), '-c', path.join(siteDir, 'nginx.conf')]);
    const deadline = Date.now() + 60000;
    let ended = false;
    web.exited.then(() => { ended = true; });
    while (!ended && Date.now() < deadline) {
      if (await connects(port)) {
        web.port = port;
        return web;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    await stop(web);
    if (!ended) throw new Error(`${server} did not answer within 60 s`);
    console.log(`${server} could not use port ${port} (${web.errText.trim()}); trying another`);
  }
  throw new Error(`${server} did not start`);
}

const results = [];
let page;
let shotNo = 0;

async function shot(name) {
  shotNo += 1;
  const file = path.join(shots, `${String(shotNo).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
}

async function bodyText(p = page) {
  return (await p.textContent('body')) || '';
}

async function expectText(text, p = page) {
  const body = await bodyText(p);
  if (!body.includes(text)) throw new Error(`page does not show "${text}":\n${body}`);
}

// A page a careful reader accepts: doctype, UTF-8, the phone's width, the site's style
// sheet applied, labelled inputs, a heading that is the transaction's display name.
// Returns the names of the form's hidden fields, in order.
async function expectSoundPage(p = page) {
  const facts = await p.evaluate(() => ({
    doctype: document.doctype && document.doctype.name,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]')?.content,
    styled: getComputedStyle(document.body).maxWidth,
    heading: document.querySelector('h1')?.textContent,
    subheadings: [...document.querySelectorAll('h2')].map((h) => h.textContent),
    unlabelled: [...document.querySelectorAll('input:not([type=hidden])')]
      .filter((i) => i.labels.length === 0).map((i) => i.name),
    hidden: [...document.querySelectorAll('input[type=hidden]')].map((i) => i.name),
  }));
  if (facts.doctype !== 'html') throw new Error(`doctype ${facts.doctype}`);
  if (facts.charset !== 'UTF-8') throw new Error(`charset ${facts.charset}`);
  if (facts.viewport !== 'width=device-width, initial-scale=1') throw new Error(`viewport ${facts.viewport}`);
  if (facts.styled === 'none') throw new Error('the style sheet is not applied');
  if (!facts.heading || /^[A-Z0-9]{1,8}$/.test(facts.heading)) throw new Error(`heading ${facts.heading}`);
  if (facts.subheadings.length !== 0) throw new Error(`internal page names shown: ${facts.subheadings}`);
  if (facts.unlabelled.length !== 0) throw new Error(`inputs without a label: ${facts.unlabelled}`);
  return facts.hidden;
}

// The first page of a conversation carries the six hidden fields; a page of a running
// conversation carries five and the page's signature, and ZTKTERM comes from the button.
const HIDDEN = ['ConvID', 'RUName', 'DateTime', 'Millisecs', 'LPageName', 'ZTKTERM'];
const HIDDEN_RUNNING = HIDDEN.slice(0, 5);
async function expectConversationPage(p = page) {
  const hidden = await expectSoundPage(p);
  if (hidden.join() !== [...HIDDEN_RUNNING, 'ZTKSIG'].join()) throw new Error(`hidden fields ${hidden}`);
  for (const button of ['Continue', 'End conversation']) {
    if (await p.getByRole('button', { name: button }).count() !== 1) throw new Error(`no button ${button}`);
  }
}

// Presses a button; resolves with the answer's response.
async function submit(button, p = page) {
  const [response] = await Promise.all([p.waitForNavigation(),
    p.getByRole('button', { name: button }).click()]);
  return response;
}

async function step(name, fn) {
  try {
    await fn();
    results.push([name, 'passed']);
    console.log(`ok - ${name}`);
  } catch (e) {
    results.push([name, 'failed']);
    console.log(`not ok - ${name}\n${e.stack || e}`);
    try { await shot(`${name.replace(/ /g, '-')}-failure`); } catch { /* the page may be gone */ }
  }
}

// html-validate: every HTML document the browser is served, as the server sent it (the
// browser's own serialisation would hide what the markup really is).  Collected on the way,
// checked at the end against htmlvalidate.config.mjs.
const servedPages = [];
async function collectServedPages(context) {
  await context.route('**/*', async (route) => {
    if (route.request().resourceType() !== 'document') return route.fallback();
    const response = await route.fetch();
    const body = await response.body();
    if ((response.headers()['content-type'] || '').startsWith('text/html')) {
      servedPages.push({ what: `${route.request().method()} ${route.request().url()}`, html: body.toString('utf8') });
    }
    return route.fulfill({ response, body });
  });
}

async function validateServedPages() {
  let HtmlValidate;
  try {
    ({ HtmlValidate } = await import('html-validate'));
  } catch (e) {
    return ['html-validate', 'failed', `html-validate is not installed: run "npm ci" in ${here} (${e.code || e.message})`];
  }
  const config = (await import('./htmlvalidate.config.mjs')).default;
  const validator = new HtmlValidate(config);
  const problems = [];
  for (const { what, html } of servedPages) {
    const report = await validator.validateString(html, what);
    for (const result of report.results) {
      for (const m of result.messages) problems.push(`${what}:${m.line}:${m.column} ${m.ruleId} ${m.message}`);
    }
  }
  if (servedPages.length === 0) return ['html-validate', 'failed', 'no page was served'];
  if (problems.length) return ['html-validate', 'failed', problems.join('\n')];
  return ['html-validate', 'passed', `${servedPages.length} pages`];
}

let browser;
let sim;
let web;
try {
  sim = await startHostsim();
  web = await startWebServer(sim.port);
  const base = `http://127.0.0.1:${web.port}`;
  // chromium refuses its sandbox to root, and a container without user namespaces cannot
  // give it one: then it runs without (the pages are our own, on loopback).
  const launch = (args) => chromium.launch({ executablePath: chromiumPath, headless: true, args });
  const asRoot = process.getuid && process.getuid() === 0;
  try {
    browser = await launch(asRoot ? ['--no-sandbox'] : []);
  } catch (e) {
    if (asRoot) throw e;
    console.log(`chromium did not start with its sandbox (${String(e.message).split('\n')[0]}); trying without`);
    browser = await launch(['--no-sandbox']);
  }
  const context = await browser.newContext();
  context.setDefaultTimeout(60000);
  await collectServedPages(context);
  page = await context.newPage();

  // Opens the index page and follows the link of one transaction to its input form.
  async function openForm(linkText) {
    await page.goto(`${base}/`);
    await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: linkText }).click()]);
  }

  await step('inquiry', async () => {
    await openForm('Part inquiry');
    await shot('inquiry-form');
    await page.getByLabel('Part number').fill('AB100');
    await submit('Send');
    await expectText('HEX BOLT M8 X 40');
    await expectText('BIN A-12');
    await expectSoundPage();
    await shot('inquiry-result');
    // What a user types comes back from the host as text, never as markup.
    await page.getByLabel('Part number').fill('<b>\'&"');
    await submit('Send');
    await expectText('<b>\'&"');
    await expectText('PART NOT FOUND');
    if (await page.locator('.result b').count() !== 0) throw new Error('host output became markup');
    await shot('inquiry-escaped');
  });

  // A form on a page that is not this site's (here a blank page: its Origin is "null")
  // posts an update: refused, and the quantity stays.
  await step('form posted from another site', async () => {
    const other = await context.newPage();
    await other.setContent(`<form method="post" action="${base}/cgi-bin/partupd">
      <input name="PARTNO" value="AB100"><input name="QTY" value="000001">
      <button type="submit">Send</button></form>`);
    const [response] = await Promise.all([other.waitForNavigation(),
      other.getByRole('button', { name: 'Send' }).click()]);
    if (response.status() !== 403) throw new Error(`answered ${response.status()}`);
    await expectText('The form was sent from another site', other);
    if (response.headers()['cache-control'] !== 'no-store') throw new Error('no Cache-Control: no-store');
    const keep = page;
    page = other;
    await shot('form-from-another-site');
    page = keep;
    await other.close();
  });

  await step('conversation to its end', async () => {
    await openForm('Deposit');
    await page.getByLabel('Account number').fill('10000001');
    const answer = await submit('Send');
    await expectText('J SMITH');
    await expectConversationPage();
    // Back and the browser's cache never bring an old screen back to be sent again.
    if (!/no-store/.test(answer.headers()['cache-control'] || '')) {
      throw new Error(`conversation page without no-store: ${answer.headers()['cache-control']}`);
    }
    await shot('conversation-screen1');
    await page.getByLabel('Amount to deposit').fill('250.00');
    await submit('Continue');
    await expectText('1750.00');
    await expectConversationPage();
    await shot('conversation-screen2');
    await page.getByLabel('Confirm (Y/N)').fill('Y');
    await submit('Continue');
    await expectText('DEPOSIT POSTED');
    await expectText('The conversation has ended.');
    // The next form starts a new conversation.
    const hidden = await expectSoundPage();
    if (hidden.join() !== HIDDEN.join()) throw new Error(`hidden fields ${hidden}`);
    if (await page.locator('input[name=ConvID]').getAttribute('value') !== 'ZTKINIT') {
      throw new Error('the page after the end does not start a new conversation');
    }
    await shot('conversation-screen3');
  });

  await step('conversation ended by the user', async () => {
    await openForm('Deposit');
    await page.getByLabel('Account number').fill('10000002');
    await submit('Send');
    await expectText('A JONES');
    await submit('End conversation');
    // A notice, not an error; the code stays in the details.
    await expectText('The conversation is ended, as you asked.');
    if (await page.locator('.notice').count() !== 1 || await page.locator('.error').count() !== 0) {
      throw new Error('ending a conversation is shown as an error');
    }
    await expectText('1008');
    await expectText('Request to terminate Portico conversation sent.');
    await expectSoundPage();
    if (await page.getByRole('link', { name: 'Start again' }).count() !== 1) throw new Error('no way back');
    await shot('conversation-ended-by-user');
  });

  await step('stale page sent again', async () => {
    await openForm('Deposit');
    await page.getByLabel('Account number').fill('10000001');
    await submit('Send');
    await expectText('J SMITH');
    // A second tab keeps the first screen while the conversation moves on in this one.
    const html = await page.content();
    const stale = await context.newPage();
    await stale.goto(`${base}/`);
    await stale.setContent(html);
    await page.getByLabel('Amount to deposit').fill('100.00');
    await submit('Continue');
    await expectText('CONFIRM DEPOSIT');
    await shot('stale-conversation-moved-on');
    await stale.getByLabel('Amount to deposit').fill('100.00');
    await submit('Continue', stale);
    await expectText('This page is out of date', stale);
    await expectText('1005', stale);
    await expectText("Portico's conversational protocol has been violated.", stale);
    const keep = page;
    page = stale;
    await shot('stale-page-resubmitted');
    page = keep;
    // The page's way back leads to a new conversation's first form.
    await Promise.all([stale.waitForNavigation(), stale.getByRole('link', { name: 'Start again' }).click()]);
    await stale.getByLabel('Account number').waitFor();
    await stale.close();
  });

  // The letters of transactions in other languages: what the user types reaches the host
  // in the transaction's code page, and the host's own text comes back as the right letters.
  await step('characters of the transaction\'s language', async () => {
    const cases = [
      { link: 'Greeting in Hebrew', name: 'דוד כהן', greeting: 'שלום עליכם', shot: 'hebrew' },
      { link: 'Greeting in Latin-2', name: 'Jan Żółć', greeting: 'Dzień dobry, Łódź', shot: 'latin2' },
    ];
    for (const c of cases) {
      await openForm(c.link);
      await page.getByLabel('Your name').fill(c.name);
      await submit('Send');
      await expectText(c.greeting);
      await expectText(c.name);
      await expectSoundPage();
      await shot(`characters-${c.shot}`);
    }
    // A character the code page cannot hold: refused, naming the field.
    await openForm('Greeting in Hebrew');
    await page.getByLabel('Your name').fill('Müß€✓');
    const refused = await submit('Send');
    if (refused.status() !== 400) throw new Error(`status ${refused.status()} for an unmappable character`);
    await expectText('The field “Your name” holds a character');
    await expectSoundPage();
    await shot('characters-refused');
  });

  // A second click, or Enter, while the first request runs sends nothing more: without the
  // site's script the later submission would replace the first and end the conversation.
  await step('double click sends once', async () => {
    await openForm('Deposit');
    await page.getByLabel('Account number').fill('10000001');
    await submit('Send');
    await expectText('J SMITH');
    const posts = [];
    const count = (request) => { if (request.method() === 'POST') posts.push(request.postData()); };
    page.on('request', count);
    await page.getByLabel('Amount to deposit').fill('100.00');
    // Both clicks and the Enter in one go, quicker than any answer can come.
    await Promise.all([
      page.waitForNavigation(),
      page.evaluate(() => {
        document.querySelector('button[value=ZTKCONT]').click();
        document.querySelector('button[value=ZTKEND]').click();
        document.forms[0].requestSubmit();
      }).catch(() => { /* the page may already be leaving */ }),
    ]);
    page.off('request', count);
    await expectText('CONFIRM DEPOSIT');
    if (posts.length !== 1 || !posts[0].includes('ZTKTERM=ZTKCONT')) {
      throw new Error(`requests sent: ${JSON.stringify(posts)}`);
    }
    await submit('End conversation');
    await expectText('The conversation is ended, as you asked.');
  });

  await step('host down', async () => {
    await stop(sim);
    await openForm('Part inquiry');
    await page.getByLabel('Part number').fill('AB100');
    await submit('Send');
    // A refused connection: the transport's open error, worded for the user.
    await expectText('cannot be reached at the moment. Please try again later.');
    await expectText('2700');
    await expectText('The TCP/IP network has returned an error during open.');
    // There was no conversation to end, so the records say nothing of ending one.
    if ((await bodyText()).includes('1011')) throw new Error('1011 on a one-screen transaction');
    await shot('host-down');
  });
} catch (e) {
  results.push(['set-up', 'failed']);
  console.log(`not ok - set-up\n${e.stack || e}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const c of children) await stop(c);
  if (socketDir.startsWith(os.tmpdir())) rmSync(socketDir, { recursive: true, force: true });
}

// ztk-cgi's log lines go to lighttpd's error log (server.breakagelog), ztk-fcgi's to its
// own standard error, time-stamped, with the transaction and the request ID; the sanitizers
// of a sanitizer build write to the same places: a report there fails the run even when
// every page looked right.
const errorLog = path.join(siteDir, 'log/error.log');
const gatewayLog = mode === 'cgi'
  ? web && web.errText + (existsSync(errorLog) ? readFileSync(errorLog, 'utf8') : '')
  : gateway && gateway.errText;
if (gatewayLog !== undefined && gatewayLog !== null) {
  const report = /(AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:)/.exec(gatewayLog);
  const line = mode === 'cgi'
    ? /ztk-cgi: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ PARTINQ \[request [0-9a-f]{12}\]: host transaction failed with error 2700 /
    : /PARTINQ \[request [0-9a-f]{12}\]: host transaction failed with error 2700 /;
  if (report) {
    results.push(['gateway log', 'failed']);
    console.log(`not ok - gateway log: ${report[1]}\n${gatewayLog}`);
  } else if (!line.test(gatewayLog)) {
    results.push(['gateway log', 'failed']);
    console.log(`not ok - gateway log: the host-down request left no log line\n${gatewayLog}`);
  } else {
    results.push(['gateway log', 'passed']);
    console.log('ok - gateway log');
  }
}

{
  const [name, outcome, detail] = await validateServedPages();
  results.push([name, outcome]);
  console.log(`${outcome === 'passed' ? 'ok' : 'not ok'} - ${name}: ${detail}`);
}

const failed = results.filter(([, r]) => r === 'failed').length;
if (failed && existsSync(path.join(siteDir, 'log/error.log'))) {
  console.log(`--- ${server} error log ---`);
  console.log(readFileSync(path.join(siteDir, 'log/error.log'), 'utf8'));
}
console.log(`screenshots: ${shots}`);
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
