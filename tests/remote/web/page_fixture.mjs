// The shared set-up of the web pages' browser tests: the pinned node modules, the fixture server
// (a real web remote server on loopback, driven by JSON lines) and headless chromium.
import assert from 'node:assert/strict';
import {spawn, execFileSync} from 'node:child_process';
import {createRequire} from 'node:module';
import {mkdirSync, existsSync, readFileSync} from 'node:fs';
import {fileURLToPath} from 'node:url';
import readline from 'node:readline';
import vm from 'node:vm';

const modules = process.env.QUILLARY_WEB_MODULES;
const serverExe = process.env.QUILLARY_FIXTURE_SERVER;
assert.ok(modules && existsSync(modules + '/playwright-core'),
          `the web test modules are missing at ${modules}: run scripts/deps.sh`);
assert.ok(serverExe && existsSync(serverExe), 'QUILLARY_FIXTURE_SERVER names the built remote_fixture_server');
export const require = createRequire(modules + '/');
const {chromium} = require('playwright-core');

// The screenshot folder of one page's tests.
export function artifacts(page) {
  const dir = (process.env.QUILLARY_TEST_ARTIFACTS || 'build/test-artifacts') + '/' + page;
  mkdirSync(dir, {recursive: true});
  return dir;
}

// The pages' request signing (src/remote/web/sign.js), run here as the pages run it.
const signContext = vm.createContext({});
vm.runInContext(readFileSync(fileURLToPath(new URL('../../../src/remote/web/sign.js', import.meta.url)), 'utf8') +
                ';this.QSign = QSign;', signContext);
export const QSign = signContext.QSign;

// A request to the fixture signed with token (the fixture's own by default) as a page signs it,
// by the host's clock.
export async function signedFetch(target, {method = 'GET', body, token = fixture.token} = {}) {
  const base = `http://127.0.0.1:${fixture.port}`;
  const signer = new QSign.Signer(token);
  signer.sync((await (await fetch(base + '/time')).json()).now);
  const headers = {Authorization: signer.header(method, target, body)};
  return fetch(base + target, {method, body, headers});
}

// The fixture server: its port and token (a regenerated token replaces the first), the phone's
// link as it prints it, every line it printed, and tell() to send it a command.
export const fixture = {server: null, port: undefined, token: undefined, link: undefined, lines: []};
export const tell = obj => fixture.server.stdin.write(JSON.stringify(obj) + '\n');

// A fixture server of its own (with env as its environment), and the first line it prints
// ("port token").
export function spawnServer(env = process.env) {
  return spawn(serverExe, [], {stdio: ['pipe', 'pipe', 'inherit'], env});
}
export const firstLine = server =>
  new Promise(resolve => readline.createInterface({input: server.stdout}).once('line', resolve));

export function startFixture() {
  return new Promise((resolve, reject) => {
    const server = spawnServer();
    fixture.server = server;
    server.on('error', reject);
    readline.createInterface({input: server.stdout}).on('line', l => {
      if (fixture.port === undefined) {
        [fixture.port, fixture.token] = l.split(' ');
        resolve();
      } else if (/^\d+ [0-9a-f]+$/.test(l)) {
        fixture.token = l.split(' ')[1];
      } else if (l.startsWith('link ')) {
        fixture.link = l.slice(5);
      }
      fixture.lines.push(l);
    });
  });
}

export async function launchChromium() {
  try {
    return await chromium.launch({
      executablePath: '/usr/bin/chromium', headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  } catch (e) {
    let version = 'unknown';
    try { version = execFileSync('/usr/bin/chromium', ['--version']).toString().trim(); } catch (_) {}
    const pw = require('playwright-core/package.json').version;
    throw new Error(`chromium did not start (${version}; playwright-core ${pw}): ${e.message}`);
  }
}

export async function stopAll(browser) {
  if (browser) await browser.close();
  if (fixture.server) { tell({cmd: 'quit'}); fixture.server.stdin.end(); }
}
