// Browser tests of the phone remote page: headless chromium (playwright-core) against the fixture
// server on loopback, with the page's timers, Date, performance and animation frames on
// Playwright's fake clock. Screenshots go to $QUILLARY_TEST_ARTIFACTS/phone/*.png.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {fixture, tell, startFixture, launchChromium, stopAll, artifacts, spawnServer, firstLine} from './page_fixture.mjs';
import {mkdtempSync, writeFileSync, truncateSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

const sleep = ms => new Promise(r => setTimeout(r, ms));
const commands = () => fixture.lines.filter(l => l.startsWith('command ')).map(l => JSON.parse(l.slice(8)));
const shots = artifacts('phone');
let browser;

before(async () => {
  await startFixture();
  browser = await launchChromium();
});
after(() => stopAll(browser));

const BASE = {
  live: true, starting: false, canStart: true, playing: true, controllable: true, hasTimeline: true,
  title: 'Song', artist: 'Band', source: 'Music', format: '5.1', pos: 83, age: 0, dur: 252,
  has_art: false, art_v: 0, master: 0.5, maxVol: 1, dialog: 0, separation: 1, discrete: false,
  preset: 'Music', sync: 'locked', wholehome: false, wholehome_ms: 120,
  speakers: [
    {id: 'a', name: 'Left', muted: false, routed: true, rms: 0.2, trim: 0, zone: false, zone_lag_ms: 0,
     primary: true, grade: {label: 'good', reason: 'Clean.', cls: 'good'}},
    {id: 'net:k', name: 'Kitchen', muted: false, routed: true, rms: 0, trim: -1.5, zone: true, zone_lag_ms: 0,
     primary: false, grade: {label: 'fair', reason: '', cls: 'fair'}},
  ],
  nodes: [{id: 'net:k', zone_lag_set_ms: 0}],
};
let stamp = 0;
// Replaces the fixture's state; a distinct art_v-free marker makes every state a change. Answers
// the marker, for stateIn.
function setState(patch) {
  tell({cmd: 'state', state: {...BASE, ...patch, _n: ++stamp}});
  tell({cmd: 'broadcast', force: true});
  return stamp;
}

async function openPage({query = `#t=${fixture.token}`, clock = true, setup, reducedMotion} = {}) {
  const context = await browser.newContext({viewport: {width: 390, height: 844}, timezoneId: 'UTC',
                                            reducedMotion: reducedMotion || 'no-preference'});
  const page = await context.newPage();
  const requests = [];
  page.on('request', r => requests.push(new URL(r.url()).pathname));
  const dialogs = [];
  page.on('dialog', d => { dialogs.push(d.message()); d.dismiss(); });
  // Each state the page's stream delivers leaves its marker in window.stateMarker, noted before
  // the page's own handler renders it (stateIn waits on it).
  await context.addInitScript(() => {
    const Source = window.EventSource;
    window.EventSource = class extends Source {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', e => {
          try { window.stateMarker = JSON.parse(e.data)._n; } catch (_) {}
        });
      }
    };
  });
  // The installed clock ticks with real time until paused: pause it so that only runFor moves it.
  // It is installed ten minutes ahead of the pause (no page runs yet to see them go by): a loaded
  // machine can take more than the second between them, and a pause in the clock's past fails.
  if (clock) {
    await page.clock.install({time: Date.UTC(2025, 11, 31, 23, 50, 1)});
    await page.clock.pauseAt(Date.UTC(2026, 0, 1, 0, 0, 1));
  }
  if (setup) await setup(page, context);
  await page.goto(`http://127.0.0.1:${fixture.port}/${query}`);
  return {page, context, requests, dialogs};
}
async function until(page, fn, arg, what) {
  for (let i = 0; i < 200; i++) {
    if (await page.evaluate(fn, arg)) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}
// Waits until the page has received the state of marker n (setState's answer), or a later one.
async function stateIn(page, n) {
  await until(page, n => (window.stateMarker || 0) >= n, n, `the state of marker ${n}`);
}
// Waits until the fixture server has printed count commands in all.
async function commandsIn(count) {
  for (let i = 0; i < 200 && commands().length < count; i++) await sleep(50);
}
// Runs the page's clock 2 s at a time (its retry period) until cond holds in the page; the
// page's retries then meet the server in real time.
async function untilRetried(page, cond, what) {
  for (let i = 0; i < 40; i++) {
    if (await cond()) return;
    await page.clock.runFor(2000);
    await sleep(250);
  }
  assert.fail(`timed out waiting for ${what}`);
}
const text = (page, sel) => page.locator(sel).first().textContent();
async function settledShot(page, name) {
  await page.addStyleTag({content: '*{transition:none!important;animation:none!important}'});
  await page.screenshot({path: `${shots}/${name}.png`});
}
async function waitTitle(page, t) {
  await until(page, t => document.getElementById('title').textContent === t, t, `title ${t}`);
}

test('no token: the unpaired screen and no request at all', async () => {
  const {page, context, requests} = await openPage({query: ''});
  assert.equal(await page.locator('#unp').isVisible(), true);
  // Said so that it holds for a window and for a start without a display alike.
  assert.match(await text(page, '#unp'),
               /Not paired\.[\s\S]*Scan the phone code Quillary shows: in the terminal it was started from, or under the phone button of its window\./);
  await page.clock.runFor(5000);
  await sleep(300);
  for (const p of ['/events', '/state', '/app/manifest.json', '/cmd', '/manifest.json']) assert.ok(!requests.includes(p), p);
  assert.equal(await page.locator('link[rel=manifest]').count(), 0);
  await context.close();
});

test('token storage: #t= stores the token, leaves the address bar, and a later visit to / uses it', async () => {
  setState({title: 'Stored'});
  const {page, context, requests} = await openPage();
  await waitTitle(page, 'Stored');
  assert.equal(await page.locator('link[rel=manifest]').getAttribute('href'), '/manifest.json');
  assert.equal(page.url(), `http://127.0.0.1:${fixture.port}/`);
  await page.goto(`http://127.0.0.1:${fixture.port}/`);
  await waitTitle(page, 'Stored');
  assert.equal(await page.evaluate(() => localStorage.getItem('twk.t')), fixture.token);
  assert.ok(requests.filter(p => p === '/events').length >= 2);
  await context.close();
});

test('a live state renders every part', async () => {
  setState({title: '', master: 1, maxVol: 0.8, dialog: 1, separation: 0.25,
            speakers: [...BASE.speakers,
                       {id: 'b', name: 'Porch', routed: false, rms: 0, trim: 0, grade: {label: 'good', reason: 'r', cls: 'good'}},
                       {id: 'c', name: 'Attic', routed: false, rms: 0, trim: 0, grade: {label: 'parked', reason: 'p', cls: 'parked'}}]});
  const {page, context} = await openPage();
  await waitTitle(page, 'System audio');
  assert.equal(await text(page, '#src'), 'Music · 5.1 surround');
  assert.equal(await text(page, '#pillT'), 'live');
  assert.equal(await page.locator('#pill .dot').isVisible(), true);
  assert.equal(await text(page, '#volL'), '0.0 dB');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('vol').value, document.getElementById('vol').max]), ['0.8', '0.8']);
  assert.equal(await text(page, '#dlgL'), '-15 dB');
  assert.equal(await text(page, '#sepL'), '25%');
  assert.equal(await text(page, '#sync'), 'sync locked');
  assert.equal(await text(page, '#power'), 'Stop array');
  const rows = await page.locator('.spk .st').allTextContents();
  assert.deepEqual(rows, ['good', 'fair', 'not in the array', 'parked']);
  assert.equal(await page.locator('.badge').first().textContent(), 'zone · +0 ms');
  assert.equal(await page.locator('.own').count(), 0, 'a guest sees no zone controls');
  await page.getByRole('button', {name: 'not in the array'}).click();
  assert.equal(await text(page, '.exp'), 'Connected, but not playing: give it a seat on the computer to add it. Measured: good.');
  await page.clock.runFor(1000);
  await settledShot(page, 'live');
  await stateIn(page, setState({master: 0.0005, dialog: 0.005, discrete: true, speakers: BASE.speakers.map(s => ({...s, rms: 0}))}));
  await until(page, () => document.getElementById('volL').textContent === '-inf dB', null, '-inf dB');
  assert.equal(await text(page, '#dlgL'), 'off');
  assert.equal(await page.locator('#sepS').isVisible(), false);
  assert.equal(await page.locator('#pill .dot').isVisible(), false);
  await context.close();
});

test('on the simulated audio system the status and each local speaker say simulated; a node does not', async () => {
  setState({simulated: true});
  const {page, context} = await openPage();
  await waitTitle(page, 'Song');
  assert.equal(await text(page, '#pillT'), 'live · simulated');
  const badges = () => page.evaluate(() => [...document.querySelectorAll('.spk .nm')].map(
      n => [n.firstChild.textContent, [...n.querySelectorAll('.badge')].map(b => b.textContent)]));
  assert.deepEqual(await badges(), [['Left', ['simulated']], ['Kitchen', ['zone · +0 ms']]]);
  await page.clock.runFor(1000);
  await settledShot(page, 'simulated');
  await stateIn(page, setState({simulated: false, live: false}));
  await until(page, () => document.getElementById('pillT').textContent === 'idle', null, 'a real audio system');
  assert.deepEqual(await badges(), [['Left', []], ['Kitchen', ['zone · +0 ms']]]);
  await context.close();
});

test('the voicing chip of the array\'s preset is lit, and none without a common preset', async () => {
  setState({preset: 'Night'});
  const {page, context} = await openPage();
  await waitTitle(page, 'Song');
  const chips = () => page.evaluate(() => [...document.querySelectorAll('#chips .chip')].map(
      c => [c.textContent, c.classList.contains('on'), c.getAttribute('aria-pressed')]));
  assert.deepEqual(await chips(), [['Music', false, 'false'], ['Movie', false, 'false'],
                                   ['Night', true, 'true'], ['Party', false, 'false']]);
  await stateIn(page, setState({preset: ''}));
  await until(page, () => !document.querySelector('#chips .chip.on'), null, 'no lit chip');
  assert.deepEqual((await chips()).map(c => c[1]), [false, false, false, false]);
  await context.close();
});

test('owner link: zone chips, lag buttons, the clamped note and the whole-home row', async () => {
  setState({speakers: [BASE.speakers[0], {...BASE.speakers[1], zone_lag_ms: 250},
                       {...BASE.speakers[1], id: 'net:z', name: 'Den', zone_lag_ms: 0}],
            nodes: [{id: 'net:k', zone_lag_set_ms: 400}], wholehome: true});
  const {page, context} = await openPage({query: `?owner=1#t=${fixture.token}`});
  await waitTitle(page, 'Song');
  assert.deepEqual((await page.locator('.own').allTextContents()).slice(0, 2),
                   ["Zonelag−400 ms+(clamped to 250 ms by the receiver's ring)",
                    "Zonelag−400 ms+(clamped to 0 ms by the receiver's ring)"]);
  assert.equal(await page.getByRole('button', {name: 'Whole-home step'}).count(), 1);
  assert.match(await page.locator('.own').nth(2).textContent(), /\+120 ms — every room in phase; the array waits/);
  await page.clock.runFor(1000);
  await settledShot(page, 'owner');
  const before = commands().length;
  const taps = [
    ['Zone: Kitchen', {op: 'zone', id: 'net:k', on: false}],
    ['Zone lag Kitchen down 50 ms', {op: 'zone', id: 'net:k', on: true, lag_ms: 350}],
    ['Zone lag Kitchen up 50 ms', {op: 'zone', id: 'net:k', on: true, lag_ms: 450}],
    ['Whole-home step', {op: 'wholehome', on: false}],
    ['Mute Kitchen', {op: 'mute', id: 'net:k'}],
    ['Trim Left down 0.5 dB', {op: 'trim', id: 'a', delta: -0.5}],
    ['Trim Left up 0.5 dB', {op: 'trim', id: 'a', delta: 0.5}],
    ['Movie', {op: 'preset', name: 'Movie'}],
    ['Next', {op: 'next'}],
    ['Stop array', {op: 'startstop'}],
  ];
  for (const [name] of taps) await page.getByRole('button', {name, exact: true}).click();
  await commandsIn(before + taps.length);
  assert.deepEqual(commands().slice(before), taps.map(t => t[1]));
  await context.close();
  // The owner flag stays on that origin for good; a fresh browser is a guest.
  const guest = await openPage();
  await waitTitle(guest.page, 'Song');
  assert.equal(await guest.page.locator('.own').count(), 0);
  assert.equal(await guest.page.locator('.badge').count(), 2);
  await guest.context.close();
});

// Two taps in a row on one speaker (its zone off, then its lag, which turns the zone on again)
// reach the computer in the order they were made: the second command goes only once the first
// was answered. The first is held unanswered here; the second must not overtake it.
test('a second command waits for the answer to the first', async () => {
  setState({nodes: [{id: 'net:k', zone_lag_set_ms: 400}]});
  const {page, context} = await openPage({query: `?owner=1#t=${fixture.token}`});
  await waitTitle(page, 'Song');
  const before = commands().length;
  let held, secondSeen;
  const second = new Promise(r => { secondSeen = r; });
  await page.route('**/cmd', route => {
    if (!held) { held = route; return; }
    secondSeen();
    route.continue();
  });
  await page.getByRole('button', {name: 'Zone: Kitchen', exact: true}).click();
  await page.getByRole('button', {name: 'Zone lag Kitchen down 50 ms', exact: true}).click();
  // A page that sends at once has its second request here within moments; the bound only ends
  // the wait for one that (rightly) never comes while the first is unanswered.
  const overtook = await Promise.race([second.then(() => true), sleep(500).then(() => false)]);
  assert.equal(overtook, false, 'the second command was sent before the first was answered');
  assert.ok(held, 'the first command was sent');
  await held.continue();
  await commandsIn(before + 2);
  assert.deepEqual(commands().slice(before), [{op: 'zone', id: 'net:k', on: false},
                                              {op: 'zone', id: 'net:k', on: true, lag_ms: 350}]);
  await context.close();
});

test('transport sends only when controllable; the volume drag is throttled and guarded', async () => {
  setState({controllable: false});
  const {page, context} = await openPage();
  await waitTitle(page, 'Song');
  const before = commands().length;
  assert.equal(await page.getByRole('button', {name: 'Next'}).isDisabled(), true);
  await page.evaluate(() => document.querySelector('[aria-label=Next]').click());
  // A drag: movements at 0, 30, 60, 100 ms, then release at 300 ms.
  const move = v => page.evaluate(v => {
    const el = document.getElementById('vol');
    el.value = v;
    el.dispatchEvent(new Event('input', {bubbles: true}));
  }, v);
  await move(0.2); await page.clock.runFor(30);
  await move(0.3); await page.clock.runFor(30);
  await move(0.4); await page.clock.runFor(40);
  await move(0.45);
  await stateIn(page, setState({controllable: false, master: 0.9}));
  assert.equal(await text(page, '#volL'), '-6.9 dB', 'a busy slider keeps its own label');
  await page.clock.runFor(200);
  await page.evaluate(() => document.getElementById('vol').dispatchEvent(new Event('change', {bubbles: true})));
  await page.clock.runFor(300);
  await stateIn(page, setState({controllable: false, master: 0.8}));
  assert.equal(await page.evaluate(() => document.getElementById('vol').value), '0.45');
  await page.clock.runFor(200);
  await stateIn(page, setState({controllable: false, master: 0.7}));
  await until(page, () => document.getElementById('volL').textContent === '-3.1 dB', null, 'state after the hold');
  await commandsIn(before + 4);
  // 0.2 at once; 0.3 and 0.4 inside 80 ms (trailing sends, the last one wins at 60 + 90 ms);
  // 0.45 at 100 ms is immediate; the release sends 0.45 again.
  assert.deepEqual(commands().slice(before), [{op: 'master', v: 0.2}, {op: 'master', v: 0.45},
                                              {op: 'master', v: 0.45}, {op: 'master', v: 0.45}]);
  await context.close();
});

test('a dimmed Start says why, the transport is off with nothing playing, a refused command is told', async () => {
  // Before the first state arrives (the stream held back) the transport is off already.
  {
    const {page, context} = await openPage({setup: pg => pg.route('**/events*', () => {})});
    for (const name of ['Previous', 'Play/Pause', 'Next']) {
      assert.equal(await page.getByRole('button', {name, exact: true}).isDisabled(), true, `${name} before any state`);
    }
    await context.close();
  }
  const porch = {id: 'b', name: 'Porch', routed: false, muted: false, rms: 0, trim: 0, grade: {label: '', reason: '', cls: 'good'}};
  setState({live: false, canStart: false, startHelp: 'Route at least one channel first', controllable: false,
            playing: false, title: '', source: '', format: '2.0', speakers: [BASE.speakers[0], porch]});
  const {page, context} = await openPage();
  // The page's own title before any state is this one too: the first state is in when the
  // reason shows.
  await waitTitle(page, 'Nothing playing');
  await until(page, t => document.getElementById('why').textContent === t, 'Route at least one channel first',
              'the reason Start is dimmed');
  assert.equal(await text(page, '#src'), 'Stereo', 'the layout under the title, in words');
  assert.equal(await page.getByRole('button', {name: 'Start array'}).isDisabled(), true);
  for (const name of ['Previous', 'Play/Pause', 'Next']) {
    assert.equal(await page.getByRole('button', {name, exact: true}).isDisabled(), true, name);
  }
  assert.equal(await text(page, '#tpWhy'),
               'No player on the computer to control: the buttons work with a player that shows in its media controls.');
  // A speaker outside the array offers no trim or mute; one inside does.
  for (const [name, disabled] of [['Trim Porch up 0.5 dB', true], ['Mute Porch', true], ['Trim Left up 0.5 dB', false]]) {
    assert.equal(await page.getByRole('button', {name, exact: true}).isDisabled(), disabled, name);
  }
  await page.clock.runFor(1000);
  await settledShot(page, 'start-dimmed');

  // A player that takes no commands is named; a controllable one needs no reason.
  await stateIn(page, setState({live: false, canStart: false, controllable: false, source: 'Firefox'}));
  await until(page, t => document.getElementById('tpWhy').textContent === t, 'Firefox can’t be controlled from here.',
              'the player that takes no commands');
  // Startable: no reason shown. Live: the fixture refuses "startstop", and the page says so.
  await stateIn(page, setState({live: false, canStart: true, startHelp: ''}));
  await until(page, () => document.getElementById('why').textContent === '', null, 'no reason');
  assert.equal(await text(page, '#tpWhy'), '', 'a controllable player needs no reason');
  await stateIn(page, setState({live: true, canStart: true, startHelp: ''}));
  await until(page, () => document.getElementById('power').textContent === 'Stop array', null, 'live');
  await page.getByRole('button', {name: 'Stop array'}).click();
  await until(page, () => document.getElementById('why').textContent === 'The array could not stop.', null, 'refusal told');
  await page.clock.runFor(4100);
  await until(page, () => document.getElementById('why').textContent === '', null, 'refusal note gone');
  // Settings that cannot be written: the page says a change lasts until quit, until they can again.
  const unsaved = 'Settings can\'t be saved \u2014 changes last only until Quillary quits.';
  await stateIn(page, setState({live: true, canStart: true, startHelp: '', unsaved}));
  await until(page, t => document.getElementById('why').textContent === t, unsaved, 'unsaved told');
  await stateIn(page, setState({live: true, canStart: true, startHelp: '', unsaved: ''}));
  await until(page, () => document.getElementById('why').textContent === '', null, 'unsaved gone');
  await context.close();
});

test('offline from the second failure: banner, inert controls, frozen times; start restores', async () => {
  setState({});
  const {page, context} = await openPage();
  await waitTitle(page, 'Song');
  await page.clock.runFor(1000);
  tell({cmd: 'stop'});
  await until(page, () => window.performance && document.getElementById('banner').textContent === '' , null, 'first failure');
  await sleep(500);
  assert.equal(await text(page, '#banner'), '', 'one failure shows nothing');
  await page.clock.runFor(2000);
  await until(page, () => document.getElementById('banner').textContent !== '', null, 'the banner');
  assert.equal(await text(page, '#banner'), 'Can’t reach the computer — retrying…');
  assert.deepEqual(await page.evaluate(() => ['.tp', '.hero', '#power', '#times'].map(s => document.querySelector(s).inert)),
                   [true, true, true, true]);
  const frozen = await text(page, '#el');
  const before = commands().length;
  await page.evaluate(() => document.querySelector('[aria-label=Next]').click());
  await page.clock.runFor(1500);
  assert.equal(await text(page, '#el'), frozen, 'the times freeze');
  await settledShot(page, 'offline');
  tell({cmd: 'start'});
  await untilRetried(page, async () => (await text(page, '#banner')) === '', 'the banner to go');
  assert.equal(await page.evaluate(() => document.querySelector('.tp').inert), false);
  assert.equal(commands().length, before, 'nothing was sent while offline');
  await context.close();
});

test('a changed token: /state answers 401, the unpaired screen, and the page stops asking', async () => {
  setState({});
  const {page, context, requests} = await openPage();
  await waitTitle(page, 'Song');
  const old = fixture.token;
  tell({cmd: 'token'});
  for (let i = 0; i < 100 && fixture.token === old; i++) await sleep(50);
  tell({cmd: 'stop'});
  tell({cmd: 'start'});
  await untilRetried(page, () => page.locator('#unp').isVisible(), 'the unpaired screen');
  const asked = requests.filter(p => p === '/events' || p === '/state').length;
  for (let i = 0; i < 3; i++) { await page.clock.runFor(2000); await sleep(300); }
  assert.equal(requests.filter(p => p === '/events' || p === '/state').length, asked, 'no polls after the 401');
  await context.close();
});

test('timeline: times on the fake clock, edges, hidden timeline, reduced motion', async () => {
  setState({pos: 83, dur: 252, playing: true});
  const {page, context} = await openPage();
  await waitTitle(page, 'Song');
  // Frames come every 16 ms: the last frame up to 2 s still leaves 167 s, the next one shows 85 s.
  await page.clock.runFor(2000);
  assert.equal(await text(page, '#rem'), '-2:47');
  await page.clock.runFor(16);
  assert.equal(await text(page, '#el'), '1:25');
  const cases = [[{pos: 300, playing: false}, '5:00', '-0:00'], [{pos: 3900, dur: 4000, playing: false}, '65:00', '-1:40']];
  for (const [patch, el, rem] of cases) {
    await stateIn(page, setState(patch));
    await page.clock.runFor(100);
    assert.deepEqual([await text(page, '#el'), await text(page, '#rem')], [el, rem], JSON.stringify(patch));
  }
  await stateIn(page, setState({dur: 0}));
  await until(page, () => document.getElementById('tl').classList.contains('hid'), null, 'hidden timeline');
  assert.equal(await page.evaluate(() => document.getElementById('tl').getBoundingClientRect().height), 20, 'keeps its space');
  await context.close();
  // Breathing moves the outline of a nearly still playhead; under reduced motion it stands still
  // and a pause snaps the hills into the line.
  for (const motion of ['no-preference', 'reduce']) {
    setState({pos: 500000, dur: 1000000, playing: true, hasTimeline: true});
    const {page, context} = await openPage({reducedMotion: motion});
    await waitTitle(page, 'Song');
    await page.clock.runFor(200);
    const a = await page.locator('#h1').getAttribute('d');
    await page.clock.runFor(700);
    const b = await page.locator('#h1').getAttribute('d');
    assert.notEqual(a, '');
    assert.equal(a === b, motion === 'reduce', `${motion}: breathing`);
    await stateIn(page, setState({pos: 500000, dur: 1000000, playing: false}));
    await page.clock.runFor(50);
    const c = await page.locator('#h1').getAttribute('d');
    assert.equal(c === '', motion === 'reduce', `${motion}: pause snaps`);
    await page.clock.runFor(400);
    assert.equal(await page.locator('#h1').getAttribute('d'), '', `${motion}: sunk after the ease`);
    await context.close();
  }
});

test('accent from the artwork, grey artwork and no artwork', async () => {
  const jpegs = {};
  const {page, context} = await openPage({setup: async (page) => {
    await page.route('**/art.jpg*', route => {
      const v = new URL(route.request().url()).searchParams.get('v');
      route.fulfill({status: 200, contentType: 'image/jpeg', body: jpegs[v]});
    });
  }});
  for (const [v, colour] of [['1', '#e01010'], ['2', '#808080']]) {
    const b64 = await page.evaluate(c => {
      const cv = document.createElement('canvas');
      cv.width = cv.height = 64;
      const g = cv.getContext('2d');
      g.fillStyle = c; g.fillRect(0, 0, 64, 64);
      return cv.toDataURL('image/jpeg').split(',')[1];
    }, colour);
    jpegs[v] = Buffer.from(b64, 'base64');
  }
  const acc = () => page.evaluate(() => ['--acc', '--accT', '--accG'].map(k => document.documentElement.style.getPropertyValue(k)));
  await stateIn(page, setState({has_art: true, art_v: 1}));
  await until(page, () => document.documentElement.style.getPropertyValue('--acc') === 'hsl(0 78% 58%)', null, 'red accent');
  assert.deepEqual(await acc(), ['hsl(0 78% 58%)', 'hsl(0 78% 75%)', 'hsl(0 78% 58% / 0.55)']);
  await stateIn(page, setState({has_art: true, art_v: 2}));
  await until(page, () => document.documentElement.style.getPropertyValue('--acc') === 'hsl(348 78% 58%)', null, 'grey accent');
  await stateIn(page, setState({has_art: false, art_v: 3}));
  await until(page, () => document.documentElement.style.getPropertyValue('--acc') === '#eb3c5a', null, 'fallback');
  assert.deepEqual(await acc(), ['#eb3c5a', '#f38a9c', 'rgba(235,60,90,.55)']);
  await context.close();
});

test('player card through request fulfilment', async () => {
  const android = {versionName: '0.2', versionCode: 2, built: '2026-09-23T10:00:00Z', bytes: 9000000};
  const ua = 'Mozilla/5.0 (Linux; Android 14; Pixel) AppleWebKit/537.36 Chrome/120 Mobile Safari/537.36';
  const cases = [
    {what: '404', status: 404, body: {}, shown: false},
    {what: 'no android', status: 200, body: {ios: {}}, shown: false},
    {what: 'android', status: 200, body: {android}, shown: true, button: 'Get the player app (Android)',
     caption: '0.2 · built 23 Sep · 9.0 MB', href: true},
    {what: 'ipad', status: 200, body: {android}, shown: true, ipad: true,
     ios: 'iPad: this page is your remote; only Android phones can join as speakers.'},
    {what: 'in the app', status: 200, body: {android}, shown: true, ua: ua + ' Quillary/2', button: null,
     caption: 'Up to date · 0.2 · built 23 Sep · 9.0 MB'},
  ];
  setState({companion: true});
  for (const c of cases) {
    let served = false;
    const {page, context} = await openPage({clock: false, setup: async (page, context) => {
      await page.route('**/app/manifest.json*', async route => {
        await route.fulfill({status: c.status, contentType: 'application/json', body: JSON.stringify(c.body)});
        served = true;
      });
      await page.setExtraHTTPHeaders({});
      await page.addInitScript(([u, ipad]) => {
        Object.defineProperty(Navigator.prototype, 'userAgent', {get: () => u});
        if (ipad) {
          Object.defineProperty(Navigator.prototype, 'platform', {get: () => 'MacIntel'});
          Object.defineProperty(Navigator.prototype, 'maxTouchPoints', {get: () => 5});
        }
      }, [c.ipad ? 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)' : (c.ua || ua), !!c.ipad]);
    }});
    await waitTitle(page, 'Song');
    if (c.shown) {
      await until(page, () => !document.getElementById('card').hidden, null, `the card (${c.what})`);
    } else {
      // A card that stays hidden: the manifest was answered, and the page had time to read it.
      for (let i = 0; i < 200 && !served; i++) await sleep(50);
      assert.ok(served, `the manifest was asked for (${c.what})`);
      await sleep(400);
    }
    assert.equal(await page.locator('#card').isVisible(), c.shown, c.what);
    if (c.ios) {
      assert.equal(await text(page, '#ios'), c.ios);
      assert.equal(await page.locator('#andr').isVisible(), false);
    }
    if (c.button !== undefined) {
      assert.equal(await page.locator('#dl').isVisible(), c.button !== null, c.what);
      if (c.button) assert.equal(await text(page, '#dl'), c.button);
      assert.equal(await text(page, '#cap'), c.caption);
    }
    if (c.href) {
      // Signed only when followed.
      assert.equal(await page.locator('#dl').getAttribute('href'), '/app/quillary.apk');
      await page.addStyleTag({content: '*{transition:none!important;animation:none!important}'});
      await page.locator('#card').scrollIntoViewIfNeeded();
      await page.screenshot({path: `${shots}/card.png`});
    }
    await context.close();
  }
});

test('names from the state are shown as text', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  setState({title: evil, speakers: [{...BASE.speakers[0], id: evil, name: evil}]});
  const {page, context, dialogs} = await openPage();
  await waitTitle(page, evil);
  assert.equal(await page.locator('.spk .nm').first().textContent(), evil);
  assert.equal(await page.locator('#spk img').count(), 0);
  const before = commands().length;
  await page.getByRole('button', {name: 'Mute ' + evil}).click();
  await commandsIn(before + 1);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(commands().at(-1), {op: 'mute', id: evil});
  await context.close();
});

test('player card against the real manifest route', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'phone-card-'));
  const apk = join(dir, 'app.apk');
  writeFileSync(apk, 'x');
  truncateSync(apk, 9000000);
  writeFileSync(apk + '.json', JSON.stringify({versionCode: 2, versionName: '0.2', built: '2026-09-23T10:00:00Z'}));
  const other = spawnServer({...process.env, TWK_COMPANION_APK: apk});
  try {
    const first = await firstLine(other);
    const [p, t] = first.split(' ');
    const context = await browser.newContext({viewport: {width: 390, height: 844}, timezoneId: 'UTC',
                                              userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel) Mobile'});
    const page = await context.newPage();
    other.stdin.write(JSON.stringify({cmd: 'state', state: {...BASE, companion: true}}) + '\n');
    await page.goto(`http://127.0.0.1:${p}/#t=${t}`);
    await until(page, () => !document.getElementById('card').hidden, null, 'the card');
    assert.equal(await text(page, '#cap'), '0.2 · built 23 Sep · 9.0 MB');
    // What following the link signs.
    const href = await page.evaluate(() => { const dl = document.getElementById('dl'); dl.onclick(); return dl.getAttribute('href'); });
    assert.match(href, /^\/app\/quillary\.apk\?sig=[0-9a-f]{16}\.\d+\.\d+\.[0-9a-f]{64}$/);
    const r = await page.request.get(`http://127.0.0.1:${p}${href}`);
    assert.equal(r.status(), 200);
    assert.equal((await r.body()).length, 9000000);
    await context.close();
  } finally {
    other.stdin.end(JSON.stringify({cmd: 'quit'}) + '\n');
    rmSync(dir, {recursive: true, force: true});
  }
});

test('a page load asks only for what is there: the icon, and the player manifest only with a player app', async () => {
  for (const companion of [false, true]) {
    setState({companion});
    const {page, context, requests} = await openPage({clock: false});
    const missing = [];
    page.on('response', r => { if (r.status() === 404) missing.push(new URL(r.url()).pathname); });
    await waitTitle(page, 'Song');
    // The player manifest is asked for once the state names a player app; without one, nothing
    // asks for it in the time the page had.
    if (companion) {
      for (let i = 0; i < 200 && !requests.includes('/app/manifest.json'); i++) await sleep(50);
    } else {
      await sleep(400);
    }
    assert.equal(requests.includes('/app/manifest.json'), companion, `companion ${companion}`);
    assert.deepEqual(missing.filter(p => p !== '/app/manifest.json'), []);
    const icon = await page.request.get(`http://127.0.0.1:${fixture.port}/favicon.ico`);
    assert.equal(icon.status(), 200);
    assert.equal(icon.headers()['content-type'], 'image/png');
    await context.close();
  }
});

test('a start that fails after it was accepted shows under Start until the next start', async () => {
  setState({live: false, canStart: true, startHelp: '', startFailure: 'Could not build the array device: a\nb'});
  const {page, context} = await openPage();
  await until(page, () => document.getElementById('why').textContent !== '', null, 'the note');
  assert.equal(await text(page, '#why'), 'Start failed: Could not build the array device: a\nb');
  assert.equal(await page.locator('#power').isDisabled(), false);
  // The node-only array: Start is dimmed with the start's own reason.
  const alone = 'The loopback node needs at least one wired or Bluetooth speaker in the array — it rides their render clock.';
  await stateIn(page, setState({live: false, canStart: false, startHelp: alone, startFailure: ''}));
  await until(page, t => document.getElementById('why').textContent === t, alone, 'the reason');
  assert.equal(await page.locator('#power').isDisabled(), true);
  await stateIn(page, setState({live: true, startFailure: ''}));
  await until(page, () => document.getElementById('why').textContent === '', null, 'no note while live');
  await context.close();
});

test('a zone node carries one zone badge', async () => {
  const zone = {...BASE.speakers[1], zone_lag_ms: 400, grade: {label: 'zone · +400 ms', reason: 'Plays behind.', cls: 'zone'}};
  setState({speakers: [BASE.speakers[0], zone]});
  const {page, context} = await openPage();
  await waitTitle(page, 'Song');
  const row = page.locator('.spk').nth(1);
  assert.equal((await row.textContent()).split('zone · +400 ms').length - 1, 1);
  await context.close();
});
