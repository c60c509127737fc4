// The control page in a real browser (Debian's chromium, headless) against a
// copy of the real program. Some tests replace one API answer with
// page.route() to show a rendering case the live program cannot produce on
// demand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const SERVER = process.env.VELORIFT_SERVER;
const CLIENT = process.env.VELORIFT_CLIENT;
const BROWSER = process.env.VELORIFT_CHROMIUM || '/usr/bin/chromium';
const RDP_PORT = 3399;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port number free for UDP and TCP (the tunnel listens on both), drawn
// below the range the OS hands out to outgoing connections, where another
// test's connection could take it between the pick and the tunnel's start.
async function freeTunnelPort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12768);
    const udp = dgram.createSocket('udp6');
    const udpFree = await new Promise((r) => { udp.once('error', () => r(false)); udp.bind(port, '::', () => r(true)); });
    if (!udpFree) { udp.close(); continue; }
    const tcp = net.createServer();
    const tcpFree = await new Promise((r) => { tcp.once('error', () => r(false)); tcp.listen(port, '::', () => r(true)); });
    udp.close();
    if (tcpFree) { await new Promise((r) => tcp.close(r)); return port; }
  }
}

// The API port, from the process's own listening socket on 127.0.0.1.
function listenPortOf(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {}
  }
  for (const line of fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[3] === '0A' && inodes.has(f[9]) && f[1].startsWith('0100007F:')) {
      return parseInt(f[1].split(':')[1], 16);
    }
  }
  return 0;
}

async function startServer({ rdpPort = RDP_PORT } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velorift-page-'));
  const exe = path.join(dir, 'velorift-server');
  fs.copyFileSync(SERVER, exe);
  fs.chmodSync(exe, 0o700);
  fs.writeFileSync(path.join(dir, 'xrdp.ini'), `[Globals]\nport=${rdpPort}\n`);
  const tunnelPort = await freeTunnelPort();
  fs.writeFileSync(path.join(dir, 'server_config.json'), JSON.stringify({
    auth_key: 'page-test-key', server_ip: '', tunnel_port: tunnelPort, target_port: rdpPort, auto_start: false,
  }));
  fs.mkdirSync(path.join(dir, 'home'));
  const child = spawn(exe, ['-autostart'], {
    cwd: dir,
    stdio: ['ignore', 'ignore', 'ignore'],
    env: {
      HOME: path.join(dir, 'home'),
      XDG_CONFIG_HOME: path.join(dir, 'home/.config'),
      XDG_DATA_HOME: path.join(dir, 'home/.local/share'),
      VELORIFT_ECHO_URLS: 'http://127.0.0.1:1/',
      VELORIFT_XRDP_INI: path.join(dir, 'xrdp.ini'),
      PATH: '/usr/bin:/bin',
    },
  });
  let exited = null;
  const exitPromise = new Promise((r) => child.on('exit', (code) => { exited = code; r(code); }));
  let port = 0;
  for (let i = 0; i < 500 && !port && exited === null; i++) {
    await sleep(20);
    try { port = listenPortOf(child.pid); } catch {}
  }
  assert.ok(port > 0, 'the control API listens');
  // Wait until the start-up order has run (the tunnel start is logged).
  for (let i = 0; i < 500; i++) {
    const log = fs.existsSync(path.join(dir, 'server.log')) ? fs.readFileSync(path.join(dir, 'server.log'), 'utf8') : '';
    if (log.includes('[OK] 加速服务已就绪') || log.includes('[X]')) break;
    await sleep(20);
  }
  return {
    dir, port, tunnelPort, child, exitPromise,
    url: `http://127.0.0.1:${port}/`,
    running: () => exited === null,
    stop() {
      if (exited === null) child.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

let context;
let profileDir;
const servers = [];

before(async () => {
  assert.ok(SERVER, 'VELORIFT_SERVER names the built program');
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velorift-chromium-'));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: BROWSER,
    headless: true,
    acceptDownloads: true,
    viewport: { width: 540, height: 730 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (context) await context.close();
  for (const s of servers) s.stop();
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
});

async function serverAndPage(options) {
  const server = await startServer(options);
  servers.push(server);
  const page = await context.newPage();
  await recordNotices(page);
  return { server, page };
}

// Reads that locate and read in one step inside the page. The log poll
// replaces the log box's lines every 1.5 s and the status poll rewrites the
// status elements every 2 s, so a value is never read from an element found in
// an earlier round trip (a replaced element reads as '').
const text = (page, id) => page.locator('#' + id).textContent();
const cls = (page, id) => page.locator('#' + id).getAttribute('class');

// The status card as one snapshot, so its parts cannot come from two polls.
const statusView = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    statusText: $('statusText').textContent, badge: $('statusBadge').className, toggle: $('btnToggle').className,
    icon: $('btnToggleIcon').textContent, label: $('btnToggleText').textContent, disabled: $('btnToggle').disabled,
  };
});

// Every line of the log box with every element inside it and the look that
// element is given, read in one evaluation.
const logView = (page) => page.evaluate(() => [...document.querySelectorAll('#logContainer .log-line')].map((line) => ({
  text: line.textContent,
  parts: [...line.querySelectorAll('*')].map((e) => {
    const style = getComputedStyle(e);
    return { tag: e.tagName, cls: e.className, text: e.textContent, color: style.color, weight: style.fontWeight };
  }),
})));

// A notice's removal is timed by the notice before it as well as its own
// (a notice shown just before an earlier one's 2.5 s are up is hidden at
// once), so a poll of the toast's state can miss a notice that was shown.
// Every page records each text the toast showed; a check consumes the
// record up to the text it expects.
async function recordNotices(page) {
  await page.addInitScript(() => {
    window.__notices = [];
    document.addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('toast');
      new MutationObserver(() => { if (el.classList.contains('show')) window.__notices.push(el.textContent); })
        .observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
    });
  });
}

async function toastShows(page, expected) {
  await page.waitForFunction((t) => {
    const i = window.__notices.indexOf(t);
    if (i < 0) return false;
    window.__notices.splice(0, i + 1);
    return true;
  }, expected, { timeout: 5000 });
}

test('initial state before any answer', async () => {
  const { server, page } = await serverAndPage();
  // Hold every API answer back so the page shows its load state.
  await page.route('**/api/**', () => {});
  await page.goto(server.url);
  assert.equal(await page.title(), 'Velorift RDP - 加速服务端');
  assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
  assert.equal(await cls(page, 'statusBadge'), 'status-badge');
  assert.equal(await text(page, 'statusText'), '加载中...');
  assert.equal(await text(page, 'targetRdp'), '127.0.0.1:3389');
  assert.equal(await cls(page, 'btnToggle'), 'btn-toggle start');
  assert.equal(await text(page, 'btnToggleIcon'), '▶');
  assert.equal(await text(page, 'btnToggleText'), '启动加速服务');
  assert.equal(await text(page, 'activeStreams'), '0');
  assert.equal(await text(page, 'bytesSent'), '0.00 MB');
  assert.equal(await text(page, 'bytesRecv'), '0.00 MB');
  assert.equal(await page.inputValue('#portInput'), '443');
  assert.equal(await text(page, 'serverIP'), '检测中...');
  assert.equal(await page.locator('#ipBadge').getAttribute('title'), '点击复制 IP');
  assert.equal(await page.isChecked('#autoStartSwitch'), false);
  assert.equal(await page.locator('#logContainer .log-line').allTextContents()
    .then((l) => l.join('|')), 'Velorift RDP 界面初始化完成...');
  assert.equal(await text(page, 'toast'), '提示信息');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('toast')).opacity), '0');
  await page.screenshot({ path: path.join(os.tmpdir(), 'velorift-page-initial.png') });
  await page.close();
});

test('live status: running, then stopped by the toggle', async () => {
  const { server, page } = await serverAndPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('statusText').textContent === '🟢 加速服务运行中');
  assert.deepEqual(await statusView(page), {
    statusText: '🟢 加速服务运行中', badge: 'status-badge active', toggle: 'btn-toggle stop', icon: '⏹',
    label: '停止加速服务', disabled: false,
  });
  assert.equal(await text(page, 'targetRdp'), `127.0.0.1:${RDP_PORT}`);
  assert.equal(await page.inputValue('#portInput'), String(server.tunnelPort));
  // No public address is known in the test: the badge falls back to loopback.
  const ip = await text(page, 'serverIP');
  assert.ok(ip === '127.0.0.1' || /^\d+\.\d+\.\d+\.\d+$/.test(ip), ip);
  await page.waitForFunction(() => document.querySelectorAll('#logContainer .log-line').length > 3);
  await page.screenshot({ path: path.join(os.tmpdir(), 'velorift-page-running.png') });

  await page.click('#btnToggle');
  await toastShows(page, '加速服务已停止');
  // The toggle refreshes the status itself, before the button is enabled again.
  await page.waitForFunction(() => !document.getElementById('btnToggle').disabled);
  assert.deepEqual(await statusView(page), {
    statusText: '⚪ 加速服务已停止', badge: 'status-badge inactive', toggle: 'btn-toggle start', icon: '▶',
    label: '启动加速服务', disabled: false,
  });
  await page.close();
});

test('status rendering of counters and fallbacks', async () => {
  const { server, page } = await serverAndPage();
  await page.route('**/api/status', (route) => route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({ active_streams: 3, auto_start: true, bytes_recv: 1572864, bytes_sent: 0,
      running: false, server_ip: '', sessions_by_path: { quic: 1, tcp: 2 }, target_port: 0, tunnel_port: 0 }),
  }));
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('activeStreams').textContent === '3');
  assert.equal(await text(page, 'sessionsByPath'), 'QUIC 1 · TCP 2');
  assert.equal(await text(page, 'bytesRecv'), '1.50 MB');
  assert.equal(await text(page, 'bytesSent'), '0.00 MB');
  assert.equal(await text(page, 'targetRdp'), '127.0.0.1:3389');
  assert.equal(await text(page, 'serverIP'), '127.0.0.1');
  assert.equal(await page.inputValue('#portInput'), '443');
  assert.equal(await page.isChecked('#autoStartSwitch'), true);
  await page.close();
});

test('port validation and saving', async () => {
  const { server, page } = await serverAndPage();
  const posted = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/set_port')) posted.push(r.postData()); });
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('statusText').textContent.includes('运行中'));

  for (const bad of ['0', '65536', '']) {
    await page.fill('#portInput', bad);
    await page.click('#btnSavePort');
    await toastShows(page, '❌ 端口必须在 1 ~ 65535 之间');
    await page.evaluate(() => document.getElementById('toast').classList.remove('show'));
  }
  assert.deepEqual(posted, []);

  // The port already set: updated, no restart suffix.
  await page.fill('#portInput', String(server.tunnelPort));
  await page.click('#btnSavePort');
  await toastShows(page, `✔ 隧道端口已更新为 UDP ${server.tunnelPort}`);

  // A fraction is read from its leading digits; a running service restarts.
  const fresh = await freeTunnelPort();
  await page.fill('#portInput', `${fresh}.9`);
  await page.click('#btnSavePort');
  await toastShows(page, `✔ 隧道端口已更新为 UDP ${fresh} 并已重启生效`);
  assert.equal(posted.at(-1), JSON.stringify({ port: fresh }));

  // Pressing the button leaves the focus on the port being typed, so a status
  // poll that lands between press and release does not put the old port back.
  const typed = await freeTunnelPort();
  await page.fill('#portInput', String(typed));
  // The page is taller than the window: the operator scrolls to the button.
  await page.locator('#btnSavePort').scrollIntoViewIfNeeded();
  const button = await page.locator('#btnSavePort').boundingBox();
  await page.mouse.move(button.x + button.width / 2, button.y + button.height / 2);
  await page.mouse.down();
  await page.waitForResponse((r) => r.url().endsWith('/api/status'));
  await sleep(300);  // its answer rendered
  await page.mouse.up();
  await toastShows(page, `✔ 隧道端口已更新为 UDP ${typed} 并已重启生效`);
  assert.equal(posted.at(-1), JSON.stringify({ port: typed }));

  // A refused change shows the server's message.
  await page.route('**/api/set_port', (route) => route.fulfill({
    contentType: 'application/json', body: '{"code":1,"message":"绑定端口 UDP 9 失败: x (已回滚至 8)"}\n',
  }));
  await page.fill('#portInput', '9');
  await page.click('#btnSavePort');
  await toastShows(page, '❌ 修改失败: 绑定端口 UDP 9 失败: x (已回滚至 8)');
  await page.close();
});

test('focused port input is left alone by polls', async () => {
  const { server, page } = await serverAndPage();
  await page.goto(server.url);
  await page.waitForFunction((p) => document.getElementById('portInput').value === String(p), server.tunnelPort);
  await page.focus('#portInput');
  await page.fill('#portInput', '1234');
  await sleep(2500);  // at least one status poll
  assert.equal(await page.inputValue('#portInput'), '1234');
  await page.locator('#portInput').blur();
  await page.waitForFunction((p) => document.getElementById('portInput').value === String(p), server.tunnelPort);
  await page.close();
});

test('log lines are escaped, then coloured', async () => {
  const { server, page } = await serverAndPage();
  const lines = [
    '[12:34:56] [OK] done <b>bold</b> & <script>window.injected=1</script>',
    '[1:23:45] [X] one-digit hour is not a time stamp',
    '[23:59:59] [-] stopped [*] info [+] set [!] warn [OK] again',
  ];
  await page.route('**/api/logs', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify({ logs: lines }),
  }));
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelectorAll('#logContainer .log-line').length === 3);
  const view = await logView(page);
  assert.deepEqual(view.map((l) => l.text), lines);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  // Nothing in a line adds markup: the only elements are the colouring spans.
  const parts = view.flatMap((l) => l.parts);
  assert.deepEqual(parts.filter((p) => p.tag !== 'SPAN').map((p) => p.tag), []);
  const look = {
    'log-time': ['rgb(100, 116, 139)', '400'],
    'log-tag-ok': ['rgb(52, 211, 153)', '700'],
    'log-tag-info': ['rgb(56, 189, 248)', '700'],
    'log-tag-warn': ['rgb(251, 191, 36)', '700'],
    'log-tag-err': ['rgb(248, 113, 113)', '700'],
  };
  const of = (c) => parts.filter((p) => p.cls === c);
  assert.deepEqual(of('log-time').map((p) => p.text), ['[12:34:56]', '[23:59:59]']);
  assert.deepEqual(of('log-tag-ok').map((p) => p.text), ['[OK]', '[OK]']);
  assert.deepEqual(of('log-tag-err').map((p) => p.text), ['[X]']);
  assert.deepEqual(of('log-tag-info').map((p) => p.text), ['[*]', '[+]']);
  assert.deepEqual(of('log-tag-warn').map((p) => p.text), ['[!]']);
  assert.deepEqual(parts.filter((p) => !(p.cls in look)).map((p) => p.cls), []);
  for (const p of parts) assert.deepEqual([p.color, p.weight], look[p.cls], `${p.cls} ${p.text}`);
  await page.close();
});

test('the log follows new lines until scrolled up', async () => {
  const { server, page } = await serverAndPage();
  let count = 60;
  await page.route('**/api/logs', (route) => {
    const logs = Array.from({ length: count }, (_, i) => `[10:00:00] line ${i}`);
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ logs }) });
  });
  await page.goto(server.url);
  const atBottom = () => page.evaluate(() => {
    const b = document.getElementById('logContainer');
    return b.scrollHeight - b.scrollTop <= b.clientHeight + 1;
  });
  await page.waitForFunction(() => document.querySelectorAll('#logContainer .log-line').length === 60);
  assert.equal(await atBottom(), true);

  await page.evaluate(() => { document.getElementById('logContainer').scrollTop = 0; });
  count = 80;
  await page.waitForFunction(() => document.querySelectorAll('#logContainer .log-line').length === 80);
  assert.equal(await page.evaluate(() => document.getElementById('logContainer').scrollTop), 0);
  assert.equal(await page.evaluate(() => autoScroll), false);

  await page.evaluate(() => { const b = document.getElementById('logContainer'); b.scrollTop = b.scrollHeight; });
  count = 100;
  await page.waitForFunction(() => document.querySelectorAll('#logContainer .log-line').length === 100);
  assert.equal(await atBottom(), true);
  await page.close();
});

test('clear empties the log on the server and in the box', async () => {
  const { server, page } = await serverAndPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelectorAll('#logContainer .log-line').length > 3);
  // Clear right after a log poll's answer, so no poll that still carries the
  // old lines is under way (the page would rightly show them once more).
  await page.waitForResponse((r) => r.url().endsWith('/api/logs'));
  await page.click('#btnClearLogs');
  await toastShows(page, '日志已清空');
  assert.deepEqual(await page.locator('#logContainer .log-line').allTextContents(), ['日志已清空']);
  await sleep(1700);  // a log poll with an empty list leaves the box alone
  assert.deepEqual(await page.locator('#logContainer .log-line').allTextContents(), ['日志已清空']);
  const logs = await (await fetch(server.url + 'api/logs')).json();
  assert.deepEqual(logs.logs, []);
  await page.close();
});

// A Chinese character that no installed font has is drawn as the missing-
// glyph box (.notdef), the same box as for U+10FFFD, which no font has. So
// every Chinese character on the page, drawn in its element's font, must
// differ from that box (and leave ink at all).
test('Chinese text renders with real glyphs, not missing-glyph boxes', async () => {
  const { server, page } = await serverAndPage();
  await page.route('**/api/**', () => {});  // the labels of the load state
  await page.goto(server.url);
  await page.evaluate(() => document.fonts.ready);
  const result = await page.evaluate(() => {
    const chinese = /[\p{Script=Han}\u3000-\u303f\uff00-\uffef]/u;
    const charsByFont = new Map();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!el || el.closest('script, style')) continue;
      const st = getComputedStyle(el);
      const font = `${st.fontStyle} ${st.fontWeight} 32px ${st.fontFamily}`;
      if (!charsByFont.has(font)) charsByFont.set(font, new Set());
      for (const ch of node.data) if (chinese.test(ch)) charsByFont.get(font).add(ch);
    }
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 48;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (ch, font) => {
      ctx.clearRect(0, 0, 48, 48);
      ctx.font = font;
      ctx.textBaseline = 'top';
      ctx.fillStyle = '#000';
      ctx.fillText(ch, 8, 8);
      return ctx.getImageData(0, 0, 48, 48).data;
    };
    const inked = (px) => px.some((v, i) => i % 4 === 3 && v !== 0);
    const same = (a, b) => a.every((v, i) => v === b[i]);
    const checked = [];
    const missing = [];
    for (const [font, chars] of charsByFont) {
      const box = draw('\u{10FFFD}', font).slice();
      for (const ch of chars) {
        const px = draw(ch, font);
        checked.push(ch);
        if (!inked(px) || same(px, box)) missing.push(`${ch} in ${font}`);
      }
    }
    return { checked: checked.join(''), missing };
  });
  assert.ok(result.checked.includes('加速'), result.checked);
  assert.deepEqual(result.missing, [], 'drawn as missing glyphs (install a CJK font, e.g. fonts-wqy-microhei)');
  await page.close();
});

test('every symbol the page can show (status, buttons, toasts) renders as a glyph', async () => {
  const { server, page } = await serverAndPage();
  await page.route('**/api/**', () => {});
  await page.goto(server.url);
  await page.evaluate(() => document.fonts.ready);
  const result = await page.evaluate(() => {
    // Every symbol in the page, its script included: most appear only in
    // some state (running, stopped, a toast).
    const symbols = [...new Set(document.documentElement.outerHTML.match(/\p{Extended_Pictographic}/gu) || [])];
    const font = `400 32px ${getComputedStyle(document.getElementById('statusText')).fontFamily}`;
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 48;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (ch) => {
      ctx.clearRect(0, 0, 48, 48);
      ctx.font = font;
      ctx.textBaseline = 'top';
      ctx.fillText(ch, 8, 8);
      return ctx.getImageData(0, 0, 48, 48).data;
    };
    const box = draw('\u{10FFFD}').slice();
    const missing = symbols.filter((ch) => {
      const px = draw(ch);
      return !px.some((v, i) => i % 4 === 3 && v !== 0) || px.every((v, i) => v === box[i]);
    });
    return { symbols: symbols.join(''), missing };
  });
  assert.ok(result.symbols.includes('🟢') && result.symbols.includes('⏹'), result.symbols);
  assert.deepEqual(result.missing, [], 'drawn as missing glyphs (install an emoji font, e.g. fonts-noto-color-emoji)');
  await page.close();
});

test('the connection file downloads from its button', async () => {
  const { server, page } = await serverAndPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('statusText').textContent === '🟢 加速服务运行中');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btnConnectionFile')]);
  assert.equal(download.suggestedFilename(), 'velorift-connection.velorift');
  const saved = path.join(server.dir, 'downloaded.velorift');
  await download.saveAs(saved);
  const file = JSON.parse(fs.readFileSync(saved, 'utf8'));
  // The address is the one the page shows when there is one; otherwise an
  // interface's (the test knows no public address for sure).
  const shown = await text(page, 'serverIP');
  const { host, ...rest } = file;
  assert.deepEqual(rest, { version: 1, port: server.tunnelPort, key: 'page-test-key' });
  if (shown !== '127.0.0.1') assert.equal(host, shown);
  else assert.match(host, /^\d+\.\d+\.\d+\.\d+$/);
  assert.notEqual(host, '127.0.0.1');
  await toastShows(page, '✔ 连接文件已下载，请像密码一样保管');
  await page.close();
});

test('a connection file the server cannot make is reported, nothing downloaded', async () => {
  const { server, page } = await serverAndPage();
  await page.route('**/api/connection_file', (route) => route.fulfill({
    status: 503, contentType: 'text/plain; charset=utf-8',
    body: 'no address of this machine is known (no public IP, no network interface)\n',
  }));
  let downloads = 0;
  page.on('download', () => { downloads++; });
  await page.goto(server.url);
  await page.click('#btnConnectionFile');
  await toastShows(page, '❌ 无法生成连接文件: no address of this machine is known (no public IP, no network interface)');
  assert.equal(downloads, 0);
  await page.close();
});

// A TCP echo service standing in for Remote Desktop, on a port of its own.
async function echoService() {
  const sockets = new Set();
  const srv = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
    sock.on('error', () => {});
    sock.pipe(sock);
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { port: srv.address().port, close: () => { for (const s of sockets) s.destroy(); srv.close(); } };
}

// velorift-client on the server's tunnel; resolves with its local port.
async function startClient(tunnelPort) {
  const child = spawn(CLIENT, ['--server', `127.0.0.1:${tunnelPort}`, '--listen', '127.0.0.1:0'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { VELORIFT_KEY: 'page-test-key', PATH: '/usr/bin:/bin' },
  });
  let out = '';
  child.stderr.on('data', () => {});
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolve(parseInt(m[1], 10));
    });
    child.on('exit', (code) => reject(new Error(`velorift-client ended (${code}): ${out}`)));
  });
  return { port, stop: () => child.kill('SIGKILL') };
}

test('a live session shows in the session table and the chart, and leaves the table when it ends', async () => {
  assert.ok(CLIENT, 'VELORIFT_CLIENT names the built client');
  const echo = await echoService();
  const { server, page } = await serverAndPage({ rdpPort: echo.port });
  const client = await startClient(server.tunnelPort);
  try {
    await page.goto(server.url);
    await page.waitForFunction(() => document.getElementById('sessionEmpty').style.display !== 'none');
    assert.equal(await text(page, 'sessionEmpty'), '暂无会话');

    const sock = net.connect(client.port, '127.0.0.1');
    await new Promise((r, j) => { sock.on('connect', r); sock.on('error', j); });
    const payload = Buffer.alloc(1048576, 7);
    let back = 0;
    const echoed = new Promise((r) => sock.on('data', (d) => { back += d.length; if (back >= payload.length) r(); }));
    sock.write(payload);
    await echoed;

    // One row: the client's address, the path, both directions' bytes.
    await page.waitForFunction(() => {
      const cells = [...document.querySelectorAll('#sessionRows tr td')].map((td) => td.textContent);
      return cells.length === 7 && cells[3] === '1.00 / 1.00';
    }, null, { timeout: 10000 });
    const cells = await page.evaluate(() => [...document.querySelectorAll('#sessionRows tr td')].map((td) => td.textContent));
    assert.match(cells[0], /^127\.0\.0\.1:\d+$/);
    assert.equal(cells[1], 'QUIC');
    assert.match(cells[2], /^\d+:\d\d$/);
    assert.match(cells[5], /^\d+\.\d$/);
    assert.match(cells[6], /^(\d+\.\d %|-)$/);
    assert.equal(await page.evaluate(() => document.getElementById('sessionEmpty').style.display), 'none');

    // The chart: the megabyte went by as a rate above zero, and the chart
    // drew it (pixels of the line colours on its canvas).
    await page.waitForFunction(() => sessionChart !== null && sessionChart.data[1].some((v) => v > 0), null, { timeout: 10000 });
    const drawn = await page.evaluate(() => {
      const canvas = document.querySelector('#sessionChart canvas');
      const ctx = canvas.getContext('2d');
      const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      let coloured = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 0) coloured++;
      return { width: canvas.width, coloured, legend: document.querySelector('#sessionChart .u-legend').textContent };
    });
    assert.ok(drawn.width > 100, `chart width ${drawn.width}`);
    assert.ok(drawn.coloured > 0, 'the chart drew something');
    for (const label of ['发送 Mbit/s', '接收 Mbit/s', 'RTT ms']) assert.ok(drawn.legend.includes(label), drawn.legend);

    sock.destroy();
    await page.waitForFunction(() => document.querySelectorAll('#sessionRows tr').length === 0 &&
      document.getElementById('sessionEmpty').style.display !== 'none', null, { timeout: 10000 });
  } finally {
    client.stop();
    echo.close();
    await page.close();
  }
});

test('session rows show what a peer sends as text, and unknown values as dashes', async () => {
  const { server, page } = await serverAndPage();
  await page.route('**/api/sessions', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify({ code: 0, sessions: [{
      id: 1, peer: '<img src=x onerror="window.hacked=1">:1', path: 'quic', seconds: 3725.4, bytes_sent: 3145728,
      bytes_recv: 0, rate_sent: 1250000, rate_recv: 0, rtt_ms: 0, loss_percent: null,
    }] }),
  }));
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelectorAll('#sessionRows tr td').length === 7);
  const view = await page.evaluate(() => ({
    cells: [...document.querySelectorAll('#sessionRows tr td')].map((td) => td.textContent),
    images: document.querySelectorAll('#sessionRows img').length,
    hacked: window.hacked === 1,
  }));
  assert.deepEqual(view.cells, ['<img src=x onerror="window.hacked=1">:1', 'QUIC', '1:02:05', '3.00 / 0.00',
    '10.0 / 0.00', '-', '-']);
  assert.equal(view.images, 0);
  assert.equal(view.hacked, false);
  await page.close();
});

test('exit asks first: cancel sends nothing, accept ends the program', async () => {
  const { server, page } = await serverAndPage();
  const exits = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/exit')) exits.push(r.method()); });
  await page.goto(server.url);

  let message = null;
  page.once('dialog', (d) => { message = d.message(); d.dismiss(); });
  await page.click('#btnExit');
  await sleep(300);
  assert.equal(message, '确定要彻底退出 Velorift 服务端吗？\n\n退出后将断开远程加速隧道。');
  assert.deepEqual(exits, []);
  assert.equal(server.running(), true);

  page.once('dialog', (d) => d.accept());
  await page.click('#btnExit');
  const code = await Promise.race([server.exitPromise, sleep(5000).then(() => 'timeout')]);
  assert.equal(code, 0);
  assert.deepEqual(exits, ['POST']);
});
