// The phone page's traffic never holds the token: headless chromium opens the link the fixture
// prints (as the program prints it) through a TCP relay on loopback that records every byte both
// ways, drives Start/Stop, the volume and the event stream; then the recording is searched for
// the token in every spelling, each recorded request is sent again and must be refused, and a
// request signed with a wrong token gets the paced 401. The signing helper for curl is checked
// against the same server.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {execFileSync} from 'node:child_process';
import {fileURLToPath} from 'node:url';
import {fixture, tell, startFixture, launchChromium, stopAll, signedFetch} from './page_fixture.mjs';

const sleep = ms => new Promise(r => setTimeout(r, ms));
const commands = () => fixture.lines.filter(l => l.startsWith('command ')).map(l => JSON.parse(l.slice(8)));
let browser, relay;
// Per connection through the relay: the bytes the page sent, and those it received.
const recorded = [];

function startRelay(port) {
  return new Promise(resolve => {
    relay = net.createServer(inbound => {
      const record = {sent: [], received: []};
      recorded.push(record);
      const outbound = net.connect(port, '127.0.0.1');
      inbound.on('data', d => { record.sent.push(d); outbound.write(d); });
      outbound.on('data', d => { record.received.push(d); inbound.write(d); });
      inbound.on('end', () => outbound.end());
      outbound.on('end', () => inbound.end());
      inbound.on('error', () => outbound.destroy());
      outbound.on('error', () => inbound.destroy());
    });
    relay.listen(0, '127.0.0.1', () => resolve(relay.address().port));
  });
}

before(async () => {
  await startFixture();
  browser = await launchChromium();
});
after(async () => {
  if (relay) relay.close();
  await stopAll(browser);
});

async function until(cond, what) {
  for (let i = 0; i < 200; i++) {
    if (await cond()) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// One request's raw bytes sent straight to the fixture; its status and body.
function rawExchange(bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(fixture.port, '127.0.0.1', () => socket.write(bytes));
    const parts = [];
    socket.on('data', d => {
      parts.push(d);
      // An event stream stays open: its head is enough.
      if (Buffer.concat(parts).includes('\r\n\r\n') && /^HTTP\/1\.1 200/.test(Buffer.concat(parts).toString('latin1')))
        socket.destroy();
    });
    socket.on('close', () => {
      const text = Buffer.concat(parts).toString('latin1');
      resolve({status: Number(text.slice(9, 12)), body: text.slice(text.indexOf('\r\n\r\n') + 4)});
    });
    socket.on('error', reject);
  });
}

test('from the printed link: Start/Stop, volume and the stream work, and no byte of the traffic is the token', async () => {
  await until(() => fixture.link !== undefined, 'the printed link');
  const link = new URL(fixture.link);
  assert.equal(link.hash, `#t=${fixture.token}`);
  assert.equal(link.search, '');
  const relayPort = await startRelay(fixture.port);
  link.port = String(relayPort);

  tell({cmd: 'state', state: {live: true, canStart: true, controllable: true, playing: true, title: 'Relayed',
                              master: 0.5, maxVol: 1, speakers: [], nodes: []}});
  tell({cmd: 'broadcast', force: true});
  const context = await browser.newContext({viewport: {width: 390, height: 844}});
  const page = await context.newPage();
  await page.goto(link.href);
  await until(() => page.evaluate(() => document.getElementById('title').textContent === 'Relayed'), 'the first state');
  assert.equal(new URL(page.url()).hash, '', 'the token left the address bar');

  // The event stream delivers a change.
  tell({cmd: 'set', key: 'title', value: 'Streamed'});
  tell({cmd: 'broadcast', force: true});
  await until(() => page.evaluate(() => document.getElementById('title').textContent === 'Streamed'), 'a streamed state');

  const before = commands().length;
  await page.getByRole('button', {name: 'Stop array'}).click();
  await until(() => commands().length > before, 'the Start/Stop command');
  assert.deepEqual(commands().at(-1), {op: 'startstop'});
  await page.evaluate(() => {
    const el = document.getElementById('vol');
    el.value = 0.3;
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
  });
  await until(() => commands().some(c => c.op === 'master'), 'the volume command');
  assert.ok(commands().some(c => c.op === 'master' && Math.abs(c.v - 0.3) < 1e-9), JSON.stringify(commands()));
  await context.close();
  await sleep(200);

  // The token in every spelling a request could carry it: its text either case, its 16 bytes,
  // and those in base64 (plain, URL-safe) and percent-encoded.
  const raw = Buffer.from(fixture.token, 'hex');
  const spellings = [fixture.token, fixture.token.toUpperCase(), raw, raw.toString('base64'),
                     raw.toString('base64url'), Buffer.from(fixture.token).toString('base64'),
                     [...raw].map(b => '%' + b.toString(16).padStart(2, '0')).join('')];
  const all = Buffer.concat(recorded.flatMap(r => [...r.sent, ...r.received]));
  assert.ok(all.length > 1000, `the relay heard the page (${all.length} bytes)`);
  for (const s of spellings) assert.equal(all.indexOf(s), -1, `the token as ${s.toString('hex')}`);

  // Every recorded request that was signed is refused when sent again.
  const signed = recorded.map(r => Buffer.concat(r.sent)).filter(b => /QSIG1 |[?&]sig=/.test(b.toString('latin1')));
  const paths = signed.map(b => b.toString('latin1').split(' ')[1].split('?')[0]);
  for (const p of ['/events', '/cmd']) assert.ok(paths.includes(p), `a signed ${p} among ${paths}`);
  for (const bytes of signed) {
    const again = await rawExchange(bytes);
    assert.equal(again.status, 401, bytes.toString('latin1').split('\r\n')[0]);
  }
});

test('the older ?t= link pairs nothing, and no request it leads to carries the token', async () => {
  const relayPort = relay ? relay.address().port : await startRelay(fixture.port);
  const from = recorded.length;
  const context = await browser.newContext({viewport: {width: 390, height: 844}});
  const page = await context.newPage();
  for (const path of ['/', '/index.html', '/face']) {
    await page.goto(`http://127.0.0.1:${relayPort}${path}?t=${fixture.token}`, {waitUntil: 'load'});
    await sleep(300);
    assert.match(await page.textContent('h1'), /older form/, path);
    assert.equal(await page.evaluate(() => localStorage.length), 0, `${path}: nothing kept`);
  }
  await context.close();
  await sleep(200);
  // The link's own navigation names the token (the browser sends what it was given); nothing
  // after it does: no other request line, and no Referer.
  const requests = recorded.slice(from).map(r => Buffer.concat(r.sent).toString('latin1')).filter(t => t.length);
  const navigations = requests.filter(t => t.split('\r\n')[0].includes(`?t=${fixture.token}`));
  assert.ok(navigations.length >= 3, requests.map(t => t.split('\r\n')[0]).join(' | '));
  for (const text of requests) {
    const line = text.split('\r\n')[0];
    if (!navigations.includes(text)) assert.ok(!text.includes(fixture.token), `a later request carries the token: ${line}`);
    const referer = /^referer:[^\r\n]*/im.exec(text);
    assert.ok(!referer || !referer[0].includes(fixture.token), `a Referer names the token: ${line}`);
    assert.ok(!/[?&]sig=|QSIG1 /.test(text), `the page signed a request: ${line}`);
  }
});

test('a request signed with a wrong token gets the paced 401', async () => {
  const wrong = '0'.repeat(32);
  const first = await signedFetch('/state', {token: wrong});
  assert.equal(first.status, 401);
  assert.match(await first.text(), /scan the QR code/);
  // The next wrong one from the address waits for its turn (a lower bound: never early).
  const start = performance.now();
  const second = await signedFetch('/state', {token: wrong});
  assert.equal(second.status, 401);
  assert.ok(performance.now() - start >= 150, `answered after ${performance.now() - start} ms`);
  // The right token, signed, is answered.
  assert.equal((await signedFetch('/state')).status, 200);
});

test('the signing helper for curl: its header and its URL are taken, once each', async () => {
  const script = fileURLToPath(new URL('../../../scripts/remote-sign.py', import.meta.url));
  const env = {...process.env, QUILLARY_REMOTE_TOKEN: fixture.token};
  const base = `http://127.0.0.1:${fixture.port}`;
  const run = (...args) => execFileSync('python3', [script, ...args], {env}).toString().trim();
  const body = JSON.stringify({op: 'next'});
  const header = run('POST', base + '/cmd', body);
  const before = commands().length;
  const post = () => fetch(base + '/cmd', {method: 'POST', body, headers: {Authorization: header}});
  assert.equal((await post()).status, 200);
  await until(() => commands().length > before, 'the command');
  assert.deepEqual(commands().at(-1), {op: 'next'});
  assert.equal((await post()).status, 401, 'the same signature again');
  const url = run('--url', base + '/state');
  assert.match(url, /\/state\?sig=cli[0-9a-f]{16}\.1\.\d+\.[0-9a-f]{64}$/);
  assert.equal((await fetch(url)).status, 200);
  assert.equal((await fetch(url)).status, 401);
  // Without the token it says where to find it.
  assert.throws(() => execFileSync('python3', [script, 'GET', base + '/state'], {env: {PATH: process.env.PATH}, stdio: 'pipe'}),
                e => /QUILLARY_REMOTE_TOKEN/.test(e.stderr.toString()));
  // A token the pages could not take is refused, as the host refuses it.
  for (const bad of ['not-hex-' + fixture.token.slice(8), fixture.token.slice(0, 16)])
    assert.throws(() => execFileSync('python3', [script, 'GET', base + '/state'],
                                     {env: {PATH: process.env.PATH, QUILLARY_REMOTE_TOKEN: bad}, stdio: 'pipe'}),
                  e => /32 to 128 hex digits/.test(e.stderr.toString()), bad);
});
