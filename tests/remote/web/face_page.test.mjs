// Browser tests of the TV face page: static checks of its bytes, the demo harness, then the page
// in headless chromium (playwright-core) against the fixture server on loopback, with the page's
// timers, Date, performance and animation frames on Playwright's fake clock. CSS transitions and
// animations run in real time, so the tests read state (classes, sizes, texts, transforms), and
// screenshots are taken with transitions switched off. Screenshots: $QUILLARY_TEST_ARTIFACTS/face.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {fixture, tell, startFixture, launchChromium, stopAll, artifacts, require, signedFetch, QSign} from './page_fixture.mjs';
import {readFileSync} from 'node:fs';
import {fileURLToPath} from 'node:url';

const acorn = require('acorn');
const pageBytes = readFileSync(fileURLToPath(new URL('../../../src/remote/web/face.html', import.meta.url)));
const sleep = ms => new Promise(r => setTimeout(r, ms));
const shots = artifacts('face');
// Each test's timeout only stops a hang, and names the hung test while ctest's 600 s for the whole
// file still runs: a test opens at most two 1920x1080 pages and waits on states, never on time.
// The longest (the demo's pause) took 19 s, and the file 212 s, with the machine at load 26; one
// 1920x1080 page and its screenshot took up to 10 s at load 40 on two cores with a busy loop each.
const hangGuard = {timeout: 120000};
let browser;

before(async () => {
  await startFixture();
  browser = await launchChromium();
});
after(() => stopAll(browser));

const INPUT = {live: true, playing: true, title: 'Song', artist: 'Band', album: 'Album', source: 'Music',
               format: '5.1', line: '', pos: 30, dur: 200, speakers: ['Left', 'Kitchen']};
let artSide = 64;
// Sets the fixture's face input (with art/cut/mark sides) and pushes the snapshot.
function setFace(patch = {}, media = {}) {
  tell({cmd: 'face', input: {...INPUT, ...patch}, art: 0, ...media});
  tell({cmd: 'broadcast', force: true});
}
const freshArt = () => ++artSide;

// The face's own credential, as the host puts it in the face's link: the pages below run on it
// alone, so everything the face does is open to it.
const faceCredential = () => QSign.hmacHex(fixture.token, 'quillary face credential 1').slice(0, 32);

// Live pages run without CSS transitions and animations, so computed styles show the target state.
async function openPage({query = `#t=${faceCredential()}`, setup, motion = query.includes('demo')} = {}) {
  const context = await browser.newContext({viewport: {width: 1920, height: 1080}, timezoneId: 'UTC'});
  const page = await context.newPage();
  const requests = [];
  page.on('request', r => requests.push(r.url()));
  // Marks the tests wait on: window.snapshots counts the snapshots the stream delivered (noted
  // just before the page's own handler applies each), window.probes the /state probes that have
  // been answered (counted once the page's own answer to each has run).
  await context.addInitScript(() => {
    window.snapshots = 0;
    window.probes = 0;
    const Source = window.EventSource;
    window.EventSource = class extends Source {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', () => { window.snapshots++; });
      }
    };
    const Request = window.XMLHttpRequest;
    window.XMLHttpRequest = class extends Request {
      open(method, address, ...rest) {
        // A refusal that tells the host's clock is not an answer: the page signs again by it and
        // asks once more (a page whose /time went unanswered on a loaded machine does that).
        if (method === 'GET' && /\/state\b/.test(address)) {
          this.addEventListener('loadend', () => { if (this.status !== 401) window.probes++; });
        }
        return super.open(method, address, ...rest);
      }
    };
  });
  // The installed clock ticks with real time until paused: pause it so that only runFor moves it.
  // It is installed ten minutes ahead of the pause (no page runs yet to see them go by): a loaded
  // machine can take more than a second between the two, and a pause in the clock's past fails.
  await page.clock.install({time: Date.UTC(2025, 11, 31, 23, 50, 1)});
  await page.clock.pauseAt(Date.UTC(2026, 0, 1, 0, 0, 1));
  if (setup) await setup(page, context);
  await page.goto(`http://127.0.0.1:${fixture.port}/face${query}`);
  if (!motion) await page.addStyleTag({content: '*{transition:none!important;animation:none!important}'});
  return {page, context, requests};
}
async function until(page, fn, arg, what) {
  for (let i = 0; i < 200; i++) {
    // A navigation in between destroys the context: ask the new document next time.
    if (await page.evaluate(fn, arg).catch(() => false)) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}
// Waits until the page has received more than n snapshots.
const snapshotsPast = (page, n) => until(page, n => window.snapshots > n, n, `snapshot ${n + 1}`);
const snapshotCount = page => page.evaluate(() => window.snapshots);
async function untilNode(fn, what) {
  for (let i = 0; i < 200; i++) {
    if (fn()) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}
const text = (page, sel) => page.locator(sel).first().textContent();
const hasClass = (page, name) => page.evaluate(n => (' ' + document.getElementById('stage').className + ' ').indexOf(' ' + n + ' ') >= 0, name);
const waitClass = (page, name, on = true) =>
  until(page, ([n, o]) => ((' ' + document.getElementById('stage').className + ' ').indexOf(' ' + n + ' ') >= 0) === o,
        [name, on], `stage class ${name} ${on}`);
const waitText = (page, sel, t) => until(page, ([s, x]) => document.querySelector(s).textContent === x, [sel, t], `${sel} = ${t}`);
const visible = (page, sel) => page.locator(sel).first().isVisible();
const style = (page, sel, prop) => page.evaluate(([s, p]) => getComputedStyle(document.querySelector(s))[p], [sel, prop]);
async function settledShot(page, name) {
  await page.addStyleTag({content: '*{transition:none!important;animation:none!important}'});
  await page.clock.runFor(50);
  await page.screenshot({path: `${shots}/${name}.png`});
}

test('static: ES5 scripts, ASCII bytes, the page size', () => {
  const tags = [...pageBytes.toString('latin1').matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)];
  // The signing first (its own file, which the phone page loads too), then the page's two.
  assert.deepEqual(tags.map(m => m[1]), [' src="/sign.js"', ' id="helpers"', '']);
  const signBytes = readFileSync(fileURLToPath(new URL('../../../src/remote/web/sign.js', import.meta.url)));
  for (const s of [signBytes.toString('latin1'), tags[1][2], tags[2][2]]) acorn.parse(s, {ecmaVersion: 5});
  for (const bytes of [pageBytes, signBytes]) {
    const wide = bytes.findIndex(b => b > 0x7e || (b < 0x20 && b !== 0x0a));
    assert.equal(wide, -1, `non-ASCII byte at ${wide}`);
  }
  console.log(`face.html: ${pageBytes.length} bytes`);
});

// ---- the demo harness ----

test('demo state 1: idle, the clock at 00:00, nothing connected to', hangGuard, async () => {
  const {page, context, requests} = await openPage({query: '?demo&state=1'});
  await page.clock.runFor(100);
  assert.equal(await hasClass(page, 's-idle'), true);
  assert.match(await text(page, '#clock'), /^00:00$/);
  await settledShot(page, 'demo-1');
  assert.ok(!requests.some(u => /\/(events|state|art\.jpg)/.test(u)), 'the demo connects to nothing');
  await context.close();
});

// Demo states 2 to 6, one page and one screenshot each.
const demoStates = [
  [2, 'no timeline', async pg => {
    assert.equal(await hasClass(pg, 'nt'), true, 'timeline off');
    assert.equal(await text(pg, '#code'), '2.0');
  }],
  [3, 'Lossless and the art plate', async pg => {
    assert.equal(await visible(pg, '#cLossless'), true);
    assert.equal(await visible(pg, '#cAtmos'), false);
    await until(pg, () => document.querySelector('.plate.on') !== null, null, 'the art plate');
  }],
  [4, 'Atmos and the cut-out', async pg => {
    assert.equal(await visible(pg, '#cAtmos'), true);
    assert.equal(await hasClass(pg, 'cut'), true);
    await until(pg, () => document.getElementById('cut').naturalWidth === 520, null, 'the cut-out');
  }],
  [5, 'lyrics in tiers, no card', async pg => {
    assert.equal(await hasClass(pg, 'lyr'), true);
    const sizes = await pg.$$eval('.ly', els => els.map(e => getComputedStyle(e).fontSize));
    assert.deepEqual(sizes.slice(0, 4), ['56px', '66px', '56px', '46px']);
    assert.equal(await visible(pg, '#card'), false);
  }],
  [6, 'the mark world', async pg => {
    assert.equal(await hasClass(pg, 'mw'), true);
    assert.equal(await hasClass(pg, 'mark'), true);
    assert.equal(await text(pg, '#title'), 'Evening Session');
  }],
];
for (const [n, what, check] of demoStates) {
  test(`demo state ${n}: ${what}`, hangGuard, async () => {
    const {page, context} = await openPage({query: `?demo&state=${n}`});
    await page.clock.runFor(500);
    await check(page);
    await settledShot(page, `demo-${n}`);
    await context.close();
  });
}

test('demo: p pauses, the pause glyph shows and the handle stops', hangGuard, async () => {
  const {page, context} = await openPage({query: '?demo'});
  await page.clock.runFor(1000);
  assert.equal(await visible(page, '#pz'), false);
  const moving = await page.$eval('#handle', e => e.style.transform);
  await page.clock.runFor(3000);
  assert.notEqual(await page.$eval('#handle', e => e.style.transform), moving);
  await page.keyboard.press('p');
  await page.clock.runFor(100);
  assert.equal(await visible(page, '#pz'), true);
  const stopped = await page.$eval('#handle', e => e.style.transform);
  const elapsed = await text(page, '#el');
  await page.clock.runFor(5000);
  assert.equal(await page.$eval('#handle', e => e.style.transform), stopped);
  assert.equal(await text(page, '#el'), elapsed);
  await settledShot(page, 'demo-paused');
  await context.close();
});

// ---- live against the fixture server ----

test('idle: the whisper counts the speakers', hangGuard, async () => {
  setFace({live: false, playing: false, speakers: ['Left', 'Kitchen']});
  const {page, context} = await openPage();
  await waitText(page, '#whisper', '2 speakers \u00b7 ready');
  assert.equal(await hasClass(page, 's-idle'), true);
  await settledShot(page, 'idle');
  setFace({live: false, playing: false, speakers: ['Left']});
  await waitText(page, '#whisper', '1 speaker \u00b7 ready');
  setFace({live: false, playing: false, speakers: []});
  await waitText(page, '#whisper', '');
  assert.equal(await page.locator('#wdot').count(), 0);
  await context.close();
});

test('titles: fallback, featuring tail, ladder, text never markup', hangGuard, async () => {
  setFace({title: '', source: ''});
  const {page, context} = await openPage();
  await waitText(page, '#title', 'System audio');
  assert.equal(await style(page, '#title', 'fontSize'), '150px');
  setFace({title: 'Song (feat. X)', artist: 'Caf\u00e9 Band'});
  await waitText(page, '#title', 'Song');
  assert.equal(await text(page, '#artist'), 'CAF\u00c9 BAND');
  assert.equal(await style(page, '#artist', 'letterSpacing'), '6px');
  setFace({title: ' (feat. X) Song'});
  await waitText(page, '#title', ' (feat. X) Song');
  setFace({title: 'A very long title that keeps going and going well past any single line on the stage'});
  await until(page, () => document.getElementById('title').textContent.indexOf('A very') === 0, null, 'long title');
  assert.equal(await style(page, '#title', 'fontSize'), '54px');
  assert.equal(await style(page, '#title', 'textOverflow'), 'ellipsis');
  setFace({title: '\u0939\u0930 \u0915\u094b\u0928\u0947 \u092e\u0947\u0902', artist: '\u0915\u094b\u0928\u0947'});
  await until(page, () => document.getElementById('title').className === 'ind', null, 'Indic title');
  assert.equal(await style(page, '#artist', 'letterSpacing'), 'normal');
  setFace({title: '<b>x</b>', speakers: ['<i>y</i>']});
  await waitText(page, '#title', '<b>x</b>');
  assert.equal(await page.locator('#title b, #spk i').count(), 0);
  assert.equal(await text(page, '#spk'), '<i>y</i>');
  await context.close();
});

test('art: loaded once by version and session, the same snapshot loads nothing, a new version swaps plates', hangGuard, async () => {
  setFace({title: 'Art'});
  const {page, context, requests} = await openPage();
  await waitText(page, '#title', 'Art');
  const arts = () => requests.filter(u => u.includes('/face/art.jpg'));
  const before = arts().length;
  setFace({title: 'Art'}, {art: freshArt()});
  await until(page, () => document.querySelector('.plate.on') !== null, null, 'a plate');
  const snap = await (await signedFetch('/face/state')).json();
  const loaded = arts().slice(before);
  assert.equal(loaded.length, 1);
  const search = new URL(loaded[0]).search;
  assert.ok(search.startsWith(`?v=${snap.art_v}&s=${snap.sess}&sig=`), search);
  const first = await page.$eval('.plate.on', e => e.id);
  await settledShot(page, 'art');
  const heard = await snapshotCount(page);
  tell({cmd: 'broadcast', force: true});
  await snapshotsPast(page, heard);
  setFace({title: 'Art'}, {art: freshArt()});
  const version = u => +new URL(u).searchParams.get('v');
  await untilNode(() => arts().some(u => version(u) > snap.art_v), 'the new version asked for');
  // Requests are seen in the order the page made them: a load for the repeated snapshot would
  // stand before the new version's.
  assert.equal(arts().length, before + 2, 'the same world loads nothing');
  await until(page, f => { const on = document.querySelector('.plate.on'); return on && on.id !== f; }, first, 'the other plate');
  assert.equal(await page.locator('.plate.on').count(), 1);
  await context.close();
});

test('mark only: the mark world; nothing at all: the skeleton for 10 s', hangGuard, async () => {
  setFace({title: 'Marked'}, {mark: 32});
  const {page, context} = await openPage();
  await waitClass(page, 'mw');
  assert.equal(await hasClass(page, 'mark'), true);
  await until(page, () => document.getElementById('mark').naturalWidth === 32, null, 'the mark image');
  assert.equal(await style(page, '.plate.on .pa', 'opacity'), '0');
  assert.equal(await style(page, '.plate.on .pq', 'maskImage'), 'none');
  await settledShot(page, 'mark');

  setFace({title: 'Bare'});
  await waitText(page, '#title', 'Bare');
  assert.equal(await hasClass(page, 'skel'), true);
  assert.equal(await hasClass(page, 'mw'), false);
  await settledShot(page, 'skeleton');
  await page.clock.fastForward(9000);
  assert.equal(await hasClass(page, 'skel'), true);
  await page.clock.runFor(1200);
  await waitClass(page, 'skel', false);
  await context.close();
});

test('cut-out: loaded by cut_v with the subject grade', hangGuard, async () => {
  setFace({title: 'Cut'}, {art: freshArt(), cut: 48});
  const {page, context} = await openPage();
  await waitClass(page, 'cut');
  await until(page, () => /\/face\/cut\.png\?v=\d+&s=.*&sig=/.test(document.getElementById('cut').src), null, 'the cut-out address');
  await until(page, () => document.getElementById('cut').naturalWidth === 48, null, 'the cut-out image');
  assert.equal(await style(page, '#gCut', 'opacity'), '1');
  await settledShot(page, 'cutout');
  await context.close();
});

test('lyrics: tiers and the glide follow the position', hangGuard, async () => {
  const lyrics = '[00:02.00] a\n[00:06.00] b\n[00:10.00] c';
  setFace({title: 'Sung', playing: false, pos: 4, lyrics});
  const {page, context} = await openPage();
  await waitClass(page, 'lyr');
  const sizes = () => page.$$eval('.ly', els => els.map(e => getComputedStyle(e).fontSize));
  await page.clock.runFor(100);
  assert.deepEqual(await sizes(), ['66px', '56px', '46px']);
  assert.equal(await page.$eval('#lyrCol', e => e.getAttribute('data-y')), '254');
  assert.equal(await visible(page, '#card'), false);
  setFace({title: 'Sung', playing: false, pos: 6, lyrics, lossless: true});
  await until(page, () => document.getElementById('fLossless').style.display === 'inline', null, 'the new snapshot');
  await page.clock.runFor(100);
  assert.deepEqual(await sizes(), ['56px', '66px', '56px']);
  const y = await page.$eval('#lyrCol', e => +e.getAttribute('data-y'));
  const top = await page.$eval('.ly:nth-child(2)', e => e.offsetTop);
  assert.equal(y, 254 - top);
  assert.equal(await visible(page, '#fLossless'), true, 'the floor badge while lyrics show');
  await settledShot(page, 'lyrics');
  await context.close();
});

test('badges: Atmos from the format or the line, Lossless only when true', hangGuard, async () => {
  setFace({title: 'Badges', format: '7.1.4'});
  const {page, context} = await openPage();
  await waitText(page, '#code', '7.1.4');
  const cases = [[{format: '7.1.4'}, true, false], [{format: '5.1', line: 'Dolby Atmos bed'}, true, false],
                 [{format: '2.0'}, false, false], [{format: '2.0', lossless: true}, false, true],
                 [{format: '5.1', lossless: false}, false, false]];
  let n = 0;
  for (const [patch, atmos, lossless] of cases) {
    const line = `${patch.line || ''} #${++n}`;
    setFace({title: 'Badges', ...patch, line});
    await waitText(page, '#line', line);
    assert.equal(await visible(page, '#cAtmos'), atmos, JSON.stringify(patch));
    assert.equal(await visible(page, '#cLossless'), lossless, JSON.stringify(patch));
    assert.equal(await visible(page, '#card'), true);
  }
  await context.close();
});

test('assets: every file the page asks for ships, the badge icons show', hangGuard, async () => {
  setFace({title: 'Assets', format: '7.1.4', lossless: true});
  const answers = new Map();
  const {page, context} = await openPage({
    setup: pg => pg.on('response', r => { if (r.url().includes('/face/assets/')) answers.set(new URL(r.url()).pathname, r.status()); })});
  await waitText(page, '#code', '7.1.4');
  const wanted = ['fonts/fonts.css', 'dolby.png', 'lossless.png', 'face-tv.js'].map(f => '/face/assets/' + f);
  await untilNode(() => wanted.every(w => answers.has(w)), 'every asset asked for');
  for (const [path, status] of answers) assert.equal(status, 200, path);
  for (const id of ['#cAtmos img', '#cLossless img']) {
    await until(page, s => document.querySelector(s).naturalWidth > 0, id, `${id} loaded`);
    assert.equal(await visible(page, id), true, id);
  }
  await context.close();
});

test('meters: level 1 fills the bar, 0 and -50 dB show the minimum, hidden after 2 s', hangGuard, async () => {
  setFace({title: 'Loud'});
  const {page, context} = await openPage();
  await waitText(page, '#title', 'Loud');
  const bars = () => page.$$eval('#meters i', els => els.map(e => e.style.transform));
  tell({cmd: 'meters', v: 1, l: 0, r: Math.pow(10, -50 / 20)});
  await waitClass(page, 'hm');
  assert.deepEqual(await bars(), ['scaleY(1)', 'scaleY(0.06)', 'scaleY(0.06)']);
  // At 1920 x 1080 a full bar is 5 x 18 px on screen.
  const box = await page.$eval('#mV', e => { const r = e.getBoundingClientRect(); return [r.width, r.height]; });
  assert.deepEqual(box.map(Math.round), [5, 18]);
  tell({cmd: 'meters', v: 0, l: 1, r: 0.1});
  await until(page, () => document.getElementById('mL').style.transform === 'scaleY(1)', null, 'the second event');
  assert.deepEqual(await bars(), ['scaleY(0.06)', 'scaleY(1)', 'scaleY(0.6)']);
  await page.clock.runFor(2100);
  assert.equal(await hasClass(page, 'hm'), false);
  await context.close();
});

test('a position past the duration: the handle at the end and -0:00', hangGuard, async () => {
  // Paused, so the position stays at 250 however long the snapshot takes to arrive.
  setFace({title: 'Over', pos: 250, dur: 200, playing: false});
  const {page, context} = await openPage();
  await waitText(page, '#title', 'Over');
  await page.clock.runFor(100);
  assert.equal(await page.$eval('#handle', e => e.style.transform), 'translateX(1728px)');
  assert.equal(await text(page, '#rem'), '-0:00');
  assert.equal(await text(page, '#el'), '4:10');  // elapsed is not clamped
  await context.close();
});

test('failed art: three retries 1500 ms apart, every failure logged', hangGuard, async () => {
  setFace({title: 'Broken', playing: false});  // paused: the fake clock runs without repaints
  const art = [];
  const {page, context} = await openPage({
    setup: p => p.route('**/face/art.jpg*', r => { art.push(new URL(r.request().url()).searchParams.get('r')); return r.abort(); }),
  });
  await waitText(page, '#title', 'Broken');
  const logged = () => fixture.lines.filter(l => / face-client .*: plate a\d+ FAILED to load \(try \d\)/.test(l));
  const start = logged().length;
  setFace({title: 'Broken', playing: false}, {art: freshArt()});
  await untilNode(() => art.length === 1, 'the first art request');
  assert.equal(art[0], null);
  await untilNode(() => logged().length === start + 1, 'the first failure line');
  // The try of the newest art address the page has set (0: the first). A retry sets it inside the
  // runFor that fires its timer, so the page's own state tells whether one was due.
  const lastTry = () => page.evaluate(() => Math.max(-1, ...[...document.querySelectorAll('.plate img')]
      .map(i => i.src).filter(u => u.includes('/face/art.jpg')).map(u => +new URL(u).searchParams.get('r'))));
  assert.equal(await lastTry(), 0);
  for (const r of ['1', '2', '3']) {
    await page.clock.runFor(1400);
    assert.equal(await lastTry(), +r - 1, `no retry before 1500 ms (r=${r})`);
    await page.clock.runFor(100);
    assert.equal(await lastTry(), +r, `retry r=${r} at 1500 ms`);
    await untilNode(() => art.length === +r + 1, `retry r=${r}`);
    assert.equal(art[+r], r);
    await untilNode(() => logged().length === start + 1 + +r, `failure line ${r}`);
  }
  await page.clock.runFor(5000);
  assert.equal(await lastTry(), 3, 'no fourth retry');
  assert.equal(art.length, 4);
  assert.deepEqual(logged().slice(start + 1).map(l => l.replace(/^.*FAILED/, 'FAILED')),
                   ['FAILED to load (try 1)', 'FAILED to load (try 2)', 'FAILED to load (try 3)']);
  await context.close();
});

test('a changed session reloads after 800 ms and is not applied', hangGuard, async () => {
  const bodies = [{sess: 'aaaa', title: 'One'}, {sess: 'bbbb', title: 'Two'}];
  let served = 0;
  const {page, context} = await openPage({
    setup: async p => {
      // The page's time when it leaves, kept across the reload.
      await p.addInitScript(() => window.addEventListener('beforeunload', () => sessionStorage.setItem('leftAt', String(Date.now()))));
      await p.route('**/face/events*', r => {
        const s = bodies[Math.min(served++, 1)];
        return r.fulfill({status: 200, contentType: 'text/event-stream',
                          body: `data: ${JSON.stringify({live: true, playing: true, pos: 1, dur: 100, ...s})}\n\n`});
      });
    },
  });
  let loads = 0;
  page.on('load', () => loads++);
  await waitText(page, '#title', 'One');
  // The stream ended: the page probes /state and, answered, reopens it 2 s later on its clock.
  await until(page, () => window.probes === 1, null, 'the answered probe');
  await page.clock.runFor(2000);
  await snapshotsPast(page, 1);
  assert.equal(served, 2);
  assert.equal(await text(page, '#title'), 'One', 'the new session is not applied');
  const heardAt = await page.evaluate(() => Date.now());
  await page.clock.runFor(1000);
  await untilNode(() => loads === 1, 'the reload');
  const leftAt = await page.evaluate(() => +sessionStorage.getItem('leftAt'));
  assert.equal(leftAt - heardAt, 800, 'the reload 800 ms after the new session arrived');
  await context.close();
});

// These two change the fixture for good (a new fixture.token; a stopped server): they run last.
async function homePage() {
  const home = `http://127.0.0.1:${fixture.port}/home`;
  const visits = [];
  const opened = await openPage({
    query: `?home=${encodeURIComponent(home)}#t=${faceCredential()}`,
    setup: async p => {
      // What the not-paired line shows at the moment the page leaves (session storage survives
      // the same-origin way home).
      await p.addInitScript(() => {
        if (location.pathname !== '/face') return;
        window.addEventListener('beforeunload', () => {
          const unp = document.getElementById('unp');
          sessionStorage.setItem('unp', unp.offsetParent !== null ? unp.textContent : '(hidden)');
        });
      });
      await p.route('**/home', r => {
        visits.push(r.request().url());
        return r.fulfill({status: 200, contentType: 'text/html', body: '<p>home</p>'});
      });
    },
  });
  const gated = () => opened.page.evaluate(() => sessionStorage.getItem('unp'));
  return {...opened, home, visits, gated};
}

// Closing a context whose page went home with the fixture stopped can stall in the browser; the
// routes are dropped first and the close gets a limit (the browser closes everything at the end).
async function closeHome(page, context) {
  await page.unrouteAll({behavior: 'ignoreErrors'});
  await Promise.race([context.close(), sleep(5000)]);
}

test('a refused token: not paired, then home', hangGuard, async () => {
  setFace({title: 'Paired'});
  const {page, context, home, visits, gated} = await homePage();
  await waitText(page, '#title', 'Paired');
  tell({cmd: 'token'});
  await untilNode(() => visits.length === 1, 'the way home');
  assert.equal(visits[0], home);
  await until(page, () => location.pathname === '/home', null, 'the home page');
  assert.equal(await gated(), 'Not paired \u00b7 open the face from the QR code in Quillary');
  await closeHome(page, context);
});

test('a lost host: home after 30 s of fake time', hangGuard, async () => {
  setFace({title: 'Leaving', playing: false});
  const {page, context, home, visits, gated} = await homePage();
  await waitText(page, '#title', 'Leaving');
  tell({cmd: 'stop'});
  // Each failed probe is followed by a reopen 2 s later on the page's clock, or by the way home,
  // which leaves (and notes the not-paired line) before the probe counts as finished.
  await until(page, () => window.probes === 1, null, 'the first probe');
  await page.clock.runFor(2000);
  await until(page, () => window.probes === 2 || sessionStorage.getItem('unp') !== null, null, 'the probe after 2 s');
  assert.equal(await gated(), null, 'not home after 2 s');
  assert.equal(visits.length, 0);
  await page.clock.fastForward(29000);  // due timers fire once, without 29 s of frames
  await untilNode(() => visits.length === 1, 'the way home');
  assert.equal(visits[0], home);
  await closeHome(page, context);
});
