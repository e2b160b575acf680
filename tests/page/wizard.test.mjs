// The wizard page in headless Chromium, with a mock HostBridge injected before the
// page's own script. The mock records every invoke and listen call, answers commands
// as configured per test and lets a test emit backend events.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PAGE_FILE = path.resolve(HERE, '../../frontend-dist/index.html');
const PAGE_URL = pathToFileURL(PAGE_FILE).href;

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
];

const MANIFEST = {
  schema: null,
  version: '2.4.1',
  buildTime: null,
  baseUrl: 'https://example.invalid/pkgs/',
  installModes: [],
  packages: [
    { id: 'gateway', file: 'gw.deb', desc: '网关服务', size: 3 * 1024 * 1024, sha256: 'a', extract: false, modes: ['deb'] },
    { id: 'next', file: 'next.deb', desc: '', size: 1536, sha256: 'b', extract: false, modes: ['zip', 'deb'] },
    { id: 'rpm-only', file: 'x.rpm', desc: 'not for deb', size: 10, sha256: 'c', extract: false, modes: ['rpm'] },
    { id: 'no-modes', file: 'y.deb', desc: 'modes absent', size: 10, sha256: 'd', extract: false },
    { id: 'skills', file: 's.deb', size: 0, sha256: 'e', extract: true, modes: ['deb'] },
  ],
};

// Runs inside the page before any of its scripts. Answers per command:
// { value } resolves, { error } rejects, { defer: true } waits for the test,
// { validatePort: true } decodes gateway_port the way the native bridge does.
function installMockBridge(cfg) {
  const answers = Object.assign({
    check_system: { value: { bash: true, debBlockReason: '', debBlocked: false, ostree: false, pkexec: true } },
    fetch_manifest: { value: null },
    start_install: { validatePort: true },
    cancel_install: { value: null },
    launch_app: { value: null },
    exit_setup: { value: null },
  }, cfg.answers || {});
  const mock = {
    calls: [],
    handlers: {},
    deferred: {},
    emit(name, payload) {
      for (const h of mock.handlers[name] || []) h({ event: name, payload: structuredClone(payload) });
    },
    settle(cmd, ok, value) {
      const d = mock.deferred[cmd].shift();
      if (ok) d.resolve(value); else d.reject(value);
    },
  };
  function answer(cmd, args) {
    const rule = answers[cmd];
    if (!rule) return Promise.reject(`Command ${cmd} not found`);
    if (rule.defer) {
      return new Promise((resolve, reject) => (mock.deferred[cmd] ||= []).push({ resolve, reject }));
    }
    if (rule.validatePort) {
      const port = args && args.args && args.args.gateway_port;
      if (Number.isInteger(port) && port >= 0 && port <= 65535) return Promise.resolve(null);
      return Promise.reject(`invalid args \`args\` for command \`start_install\`: invalid value: ${port}, expected u16`);
    }
    if ('error' in rule) return Promise.reject(rule.error);
    return Promise.resolve(structuredClone(rule.value));
  }
  const bridge = {
    core: {
      invoke(cmd, args) {
        mock.calls.push({ type: 'invoke', name: cmd, args: args === undefined ? null : structuredClone(args), at: Date.now() });
        return answer(cmd, args);
      },
    },
    event: {
      listen(name, handler) {
        mock.calls.push({ type: 'listen', name, at: Date.now() });
        (mock.handlers[name] ||= []).push(handler);
        return cfg.listenNeverResolves ? new Promise(() => {}) : Promise.resolve(() => {});
      },
    },
  };
  window.__mock = mock;
  window.__installBridge = () => { window.HostBridge = bridge; };
  window.__removeBridge = () => { delete window.HostBridge; };
  if (!cfg.bridgeLate) window.__installBridge();
}

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
  });
});
after(async () => {
  if (browser) await browser.close();
});

// A fresh page at 720 × 600. With clock, timers are frozen at t = 1000 ms until the test
// moves time on with page.clock.runFor.
async function openPage(t, cfg = {}, { clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 720, height: 600 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.console = [];
  page.dialogs = [];
  page.requests = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => page.console.push(m.text()));
  page.on('request', (r) => page.requests.push(r.url()));
  page.on('dialog', async (d) => { page.dialogs.push(d.message()); await d.accept(); });
  if (clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.addInitScript(installMockBridge, { ...cfg, answers: { fetch_manifest: { value: MANIFEST }, ...cfg.answers } });
  await page.goto(PAGE_URL);
  t.after(async () => {
    await context.close();
    assert.deepEqual(pageErrors, [], 'uncaught errors in the page');
  });
  return page;
}

const calls = (page) => page.evaluate(() => window.__mock.calls);
const invokes = async (page, name) => (await calls(page)).filter((c) => c.type === 'invoke' && c.name === name);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);

// Lets the page's pending promise continuations run before the next look (no timer,
// so it also works while the fake clock stands still).
const settle = (page) => page.evaluate(() => new Promise((r) => queueMicrotask(r)));
// Waits for the next frame, after the page's own frame callbacks (the log box scrolls there).
const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));

function readToolbar(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const el = document.getElementById(id);
      return getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().width > 0;
    };
    const next = document.getElementById('btnNext');
    return {
      back: shown('btnBack'),
      cancel: shown('btnCancel'),
      next: shown('btnNext') ? next.textContent + (next.disabled ? ' (disabled)' : '') : null,
      close: shown('btnClose'),
    };
  });
}

function readSteps(page) {
  return page.evaluate(() => ({
    pages: [...document.querySelectorAll('.page')]
      .filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.dataset.page),
    bar: [...document.querySelectorAll('.step')]
      .map((s) => (s.classList.contains('active') ? 'active' : s.classList.contains('done') ? 'done' : '-')),
  }));
}

async function setPort(page, value) {
  await page.$eval('#portInput', (el, v) => { el.value = v; }, value);
}

// Welcome → disclaimer (ticked) → location → progress.
async function enterProgress(page, port) {
  await page.click('#btnNext');
  await page.check('#agreeCb');
  await page.click('#btnNext');
  if (port !== undefined) await setPort(page, port);
  await page.click('#btnNext');
}

function readRows(page) {
  return page.$$eval('#taskList > .task', (rows) => rows.map((r) => ({
    id: r.getAttribute('data-id'),
    state: ['pending', 'active', 'done'].filter((c) => r.classList.contains(c)).join(' '),
    icon: r.querySelector('.task-icon').textContent,
    name: r.querySelector('.task-name').textContent,
    desc: r.querySelector('.task-desc').textContent,
    width: r.querySelector('.task-bar-fill').style.width,
    meta: r.querySelector('.task-meta').textContent,
  })));
}

const TOOLBAR = {
  markup: { back: true, cancel: false, next: '下一步', close: true },
  0: { back: false, cancel: false, next: '下一步', close: false },
  '1 unticked': { back: true, cancel: false, next: '下一步 (disabled)', close: false },
  '1 ticked': { back: true, cancel: false, next: '下一步', close: false },
  2: { back: true, cancel: false, next: '开始安装', close: false },
  3: { back: false, cancel: true, next: null, close: false },
  '4 success': { back: false, cancel: false, next: '立即启动', close: true },
  '4 failure': { back: false, cancel: false, next: null, close: true },
};

describe('document', () => {
  test('is one UTF-8 file with CRLF line ends that loads nothing else', async (t) => {
    const bytes = readFileSync(PAGE_FILE);
    const source = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    assert.ok(!source.startsWith('\uFEFF'), 'no byte order mark');
    assert.ok(source.endsWith('\r\n'));
    assert.equal(source.replace(/\r\n/g, '').search(/[\r\n]/), -1, 'every line ends with CRLF');
    assert.doesNotMatch(source, /\b(src|href)\s*=|url\(|@import|<link\b/i);

    const page = await openPage(t);
    assert.deepEqual(page.requests, [PAGE_URL]);
  });

  test('has the document settings and every static text', async (t) => {
    const page = await openPage(t, { bridgeLate: true });
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
      title: document.title,
    }));
    assert.deepEqual(head, {
      lang: 'zh-CN', charset: 'UTF-8', viewport: 'width=device-width,initial-scale=1', title: 'Valtorine 安装向导',
    });

    const TEXTS = [
      ['.banner-title', 'Valtorine 安装向导'],
      ['#bannerVer', 'v—'],
      ['[data-page="0"] h2', '欢迎使用 Valtorine'],
      ['[data-page="0"] p:nth-of-type(1)', 'Valtorine 是面向国产化环境的智能桌面工作台，提供 AI 对话、技能编排、远程节点控制等能力。'],
      ['[data-page="0"] p:nth-of-type(2)', '本向导将帮你完成在 Linux 系统的安装与首次配置。请关闭杀毒软件以避免误拦截。'],
      ['[data-page="1"] h2', '免责声明'],
      ['label[for="agreeCb"]', '我已阅读并同意上述声明'],
      ['[data-page="2"] h2', '确认安装位置'],
      ['label[for="installPath"]', '安装路径'],
      ['label[for="portInput"]', 'Gateway 端口'],
      ['[data-page="2"] .hint', '默认 18789，一般无需修改。'],
      ['.overall-row > :first-child', '总体进度'],
      ['#btnBack', '上一步'],
      ['#btnCancel', '取消'],
      ['#btnNext', '下一步'],
      ['#btnClose', '关闭'],
    ];
    for (const [sel, expected] of TEXTS) {
      assert.equal((await text(page, sel)).trim(), expected, sel);
    }
    assert.equal(await page.$$eval('[data-page="0"] > *', (els) => els.length), 3, 'welcome page holds nothing else');
    assert.equal(await page.$$eval('[data-page="2"] .hint', (els) => els.length), 1, 'no hint under the path');

    const steps = await page.$$eval('.step', (items) => items.map((s) => [
      s.dataset.step, s.querySelector('.num').textContent, s.textContent.trim().slice(1),
      getComputedStyle(s, '::after').content,
    ]));
    assert.deepEqual(steps, [
      ['0', '1', '欢迎', '"›"'],
      ['1', '2', '免责声明', '"›"'],
      ['2', '3', '安装位置', '"›"'],
      ['3', '4', '安装进度', '"›"'],
      ['4', '5', '完成', 'none'],
    ]);

    const fields = await page.evaluate(() => {
      const path = document.getElementById('installPath');
      const port = document.getElementById('portInput');
      const cb = document.getElementById('agreeCb');
      return {
        path: [path.type, path.readOnly, path.value],
        port: [port.type, port.value, port.min, port.max],
        cb: [cb.type, cb.checked],
      };
    });
    assert.deepEqual(fields, { path: ['text', true, ''], port: ['number', '18789', '1024', '65535'], cb: ['checkbox', false] });

    for (const id of ['bannerVer', 'agreementTitle', 'agreementText', 'agreeCb', 'installPath', 'portInput',
      'installModeTitle', 'installSubtitle', 'overallPct', 'overallFill', 'taskList', 'logBox', 'doneIcon', 'doneTitle',
      'doneDesc', 'donePath', 'doneTip', 'btnBack', 'btnCancel', 'btnNext', 'btnClose']) {
      assert.equal(await page.$$eval(`[id="${id}"]`, (els) => els.length), 1, id);
    }
    assert.deepEqual(await page.$$eval('.page', (ps) => ps.map((p) => p.dataset.page)), ['0', '1', '2', '3', '4']);
    assert.equal(await page.$eval('#taskList', (el) => el.childNodes.length), 0);
    assert.equal(await page.$eval('#logBox', (el) => el.childNodes.length), 0);
  });

  test('disclaimer holds its six items with bold headings, breaks and code parts', async (t) => {
    const ITEMS = [
      ['1. 软件用途', ['Valtorine 是供学习与生产辅助使用的开源工具集，不对生成内容的合法性、准确性提供保证。']],
      ['2. 数据安全', ['安装后所有用户数据存储于 ', { code: '~/.larkspin/' }, ' 与 ', { code: '~/.valtorine/' },
        '，不会上传至第三方服务器。AI 模型调用由用户自行配置 API Key，相关费用由 API 提供商收取。']],
      ['3. 网络代理', ['默认安装包内嵌 Node.js 22 运行时与所需依赖，不需要联网编译。但 AI 对话功能依赖外部模型 API（如 DashScope、OpenAI），需自行确保网络可达。']],
      ['4. 风险声明', ['你使用本软件执行的任何操作（包括但不限于代码生成、文件修改、系统命令执行）所产生的一切后果由你自行承担。建议在重要数据上启用版本控制或定期备份。']],
      ['5. 技能扩展', ['Valtorine 支持通过技能市场安装第三方扩展。请仅安装来源可信的技能包。']],
      ['6. 卸载', ['卸载方式：删除安装目录 + ', { code: '~/.larkspin/' }, ' + ', { code: '~/.valtorine/' }, ' 即可，不留残留。']],
    ];
    const expected = [];
    ITEMS.forEach(([heading, parts], i) => {
      if (i > 0) expected.push('<br>', '<br>');
      expected.push(`<b>${heading}`, '<br>');
      for (const p of parts) expected.push(typeof p === 'string' ? p : `<code>${p.code}`);
    });
    const page = await openPage(t);
    const tokens = await page.$eval('#agreementText', (box) => {
      const out = [];
      for (const n of box.childNodes) {
        if (n.nodeType === Node.TEXT_NODE) {
          const s = n.textContent.replace(/^[\r\n]+/, '');
          if (s) out.push(s);
        } else if (n.tagName === 'BR') out.push('<br>');
        else out.push(`<${n.tagName.toLowerCase()}>${n.textContent}`);
      }
      return out;
    });
    assert.deepEqual(tokens, expected);
    assert.equal(await page.$eval('#agreementText', (el) => el.className), 'agreement');
  });

  test('styles: sizes, colours and button states', async (t) => {
    const page = await openPage(t);
    const STYLES = [
      ['body', { overflow: 'hidden', fontSize: '13px', color: 'rgb(43, 58, 74)', backgroundColor: 'rgb(248, 250, 252)', flexDirection: 'column' }],
      ['.banner', { backgroundImage: 'linear-gradient(135deg, rgb(37, 99, 235) 0%, rgb(30, 64, 175) 100%)', padding: '14px 20px', color: 'rgb(255, 255, 255)' }],
      ['.banner svg', { width: '28px', height: '28px', flexShrink: '0' }],
      ['.banner-title', { fontSize: '15px', fontWeight: '600' }],
      ['.steps', { padding: '14px 16px 10px', borderBottom: '1px solid rgb(226, 232, 240)' }],
      ['.step.active', { color: 'rgb(30, 64, 175)', fontWeight: '600' }],
      ['.step.active .num', { backgroundColor: 'rgb(37, 99, 235)', color: 'rgb(255, 255, 255)', width: '20px', height: '20px' }],
      ['.step:not(.active) .num', { backgroundColor: 'rgb(226, 232, 240)', color: 'rgb(100, 116, 139)' }],
      ['.content', { overflowY: 'auto', padding: '18px 22px' }],
      ['.toolbar', { padding: '12px 22px', borderTop: '1px solid rgb(226, 232, 240)', justifyContent: 'space-between' }],
      ['#btnBack', { padding: '8px 18px', minWidth: '76px', borderRadius: '6px', color: 'rgb(71, 85, 105)', cursor: 'pointer' }],
      ['#btnNext', { backgroundColor: 'rgb(37, 99, 235)', borderColor: 'rgb(37, 99, 235)', color: 'rgb(255, 255, 255)' }],
      ['#btnCancel', { color: 'rgb(185, 28, 28)', borderColor: 'rgb(254, 202, 202)', backgroundColor: 'rgb(254, 242, 242)' }],
      ['#portInput', { width: '120px', fontFamily: 'ui-monospace, "SF Mono", Consolas, monospace' }],
      ['#installPath', { backgroundColor: 'rgb(248, 250, 252)', color: 'rgb(100, 116, 139)' }],
      ['.agreement', { maxHeight: '220px', overflowY: 'auto', fontSize: '12px', lineHeight: '21.6px' }],
      ['.overall-bar', { height: '6px', overflow: 'hidden' }],
      ['#overallFill', { backgroundImage: 'linear-gradient(90deg, rgb(37, 99, 235), rgb(30, 64, 175))' }],
      ['#logBox', { maxHeight: '130px', whiteSpace: 'pre-wrap', wordBreak: 'break-all', backgroundColor: 'rgb(15, 23, 42)', fontSize: '11px' }],
      ['#doneIcon', { width: '52px', height: '52px', backgroundColor: 'rgb(16, 185, 129)', fontSize: '28px' }],
      ['#donePath', { backgroundColor: 'rgb(241, 245, 249)', wordBreak: 'break-all', padding: '6px 10px' }],
    ];
    for (const [sel, props] of STYLES) {
      const got = await page.$eval(sel, (el, keys) => {
        const cs = getComputedStyle(el);
        return Object.fromEntries(keys.map((k) => [k, cs[k]]));
      }, Object.keys(props));
      assert.deepEqual(got, props, sel);
    }

    // Hover and disabled looks; transitions off so the computed value is the end state.
    await page.addStyleTag({ content: '*{transition:none!important}' });
    const look = (sel) => page.$eval(sel, (el) => {
      const cs = getComputedStyle(el);
      return [cs.backgroundColor, cs.borderColor, cs.opacity, cs.cursor];
    });
    await page.hover('#btnNext');
    assert.deepEqual(await look('#btnNext'), ['rgb(29, 78, 216)', 'rgb(29, 78, 216)', '1', 'pointer']);
    await page.click('#btnNext');
    await page.hover('#btnBack');
    assert.deepEqual(await look('#btnBack'), ['rgb(241, 245, 249)', 'rgb(148, 163, 184)', '1', 'pointer']);
    await page.hover('#btnNext', { force: true });
    assert.deepEqual(await look('#btnNext'), ['rgb(37, 99, 235)', 'rgb(37, 99, 235)', '0.45', 'not-allowed']);
  });
});

describe('steps and toolbar', () => {
  test('at load the markup toolbar stands: back does nothing, close exits', async (t) => {
    const page = await openPage(t);
    assert.deepEqual(await readToolbar(page), TOOLBAR.markup);
    assert.deepEqual(await readSteps(page), { pages: ['0'], bar: ['active', '-', '-', '-', '-'] });

    await page.click('#btnBack');
    assert.deepEqual(await readSteps(page), { pages: ['0'], bar: ['active', '-', '-', '-', '-'] });
    assert.deepEqual(await readToolbar(page), TOOLBAR.markup, 'back on step 0 does not recompute the toolbar');

    await page.click('#btnClose');
    await settle(page);
    assert.equal((await invokes(page, 'exit_setup')).length, 1);
  });

  test('moves through steps 0 to 2 and back with consent, path and port kept', async (t) => {
    const page = await openPage(t);
    const expectAt = async (step, bar, toolbar) => {
      assert.deepEqual(await readSteps(page), { pages: [String(step)], bar }, `step ${step}`);
      assert.deepEqual(await readToolbar(page), toolbar, `toolbar on step ${step}`);
      assert.equal(await page.evaluate(() => state.step), step);
    };

    await page.click('#btnNext');
    await expectAt(1, ['done', 'active', '-', '-', '-'], TOOLBAR['1 unticked']);
    await page.click('label[for="agreeCb"]');
    assert.equal(await page.isChecked('#agreeCb'), true, 'the label toggles the checkbox');
    await expectAt(1, ['done', 'active', '-', '-', '-'], TOOLBAR['1 ticked']);
    await page.click('#agreeCb');
    await expectAt(1, ['done', 'active', '-', '-', '-'], TOOLBAR['1 unticked']);
    assert.equal(await page.evaluate(() => state.agreed), false);
    await page.click('#btnNext', { force: true });
    await expectAt(1, ['done', 'active', '-', '-', '-'], TOOLBAR['1 unticked']);

    await page.check('#agreeCb');
    await page.click('#btnNext');
    await expectAt(2, ['done', 'done', 'active', '-', '-'], TOOLBAR[2]);
    assert.equal(await page.inputValue('#installPath'), '/opt/valtorine-gateway  (需管理员密码)');
    await page.fill('#portInput', '9000');
    await page.$eval('#installPath', (el) => { el.value = 'changed'; });

    await page.click('#btnBack');
    await expectAt(1, ['done', 'active', '-', '-', '-'], TOOLBAR['1 ticked']);
    await page.click('#btnBack');
    await expectAt(0, ['active', '-', '-', '-', '-'], TOOLBAR[0]);
    await page.click('#btnNext');
    await expectAt(1, ['done', 'active', '-', '-', '-'], TOOLBAR['1 ticked']);
    assert.equal(await page.isChecked('#agreeCb'), true);
    await page.click('#btnNext');
    await expectAt(2, ['done', 'done', 'active', '-', '-'], TOOLBAR[2]);
    assert.equal(await page.inputValue('#installPath'), '/opt/valtorine-gateway  (需管理员密码)', 'refilled on every entry');
    assert.equal(await page.inputValue('#portInput'), '9000');

    assert.equal((await invokes(page, 'start_install')).length, 0, 'nothing starts before step 3');
  });
});

// The second click of a double click lands where the first one's step change may have
// put another button: "取消" takes the place of "开始安装", and "下一步" stays where it
// was. All clicks go to the same point, as a real mouse sends them, each with its count
// in the sequence; `between` runs after the first (its effects land before the second,
// like a timer that fires then).
async function multiClick(page, sel, count, between) {
  const box = await page.locator(sel).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.click(x, y);
  if (between) await between();
  for (let clickCount = 2; clickCount <= count; clickCount++) {
    await page.mouse.down({ clickCount });
    await page.mouse.up({ clickCount });
  }
  await settle(page);
}
const doubleClick = (page, sel, between) => multiClick(page, sel, 2, between);

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el.id ? '#' + el.id : el.tagName;
});

// Where the focus goes on each of n presses of Tab.
async function tabThrough(page, n) {
  const reached = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press('Tab');
    reached.push(await focused(page));
  }
  return reached;
}

// What a screen reader is told of the focused element: its computed role and name, from
// the browser's accessibility tree, beside the text it shows.
async function focusedObject(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { result } = await cdp.send('Runtime.evaluate', { expression: 'document.activeElement' });
    const { node } = await cdp.send('DOM.describeNode', { objectId: result.objectId });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { backendNodeId: node.backendNodeId, fetchRelatives: false });
    const shown = await page.evaluate(() => document.activeElement.innerText.trim());
    return { role: nodes[0].role.value, name: nodes[0].name ? nodes[0].name.value : '', shown };
  } finally {
    await cdp.detach();
  }
}

async function countInvokes(page) {
  const seen = (await calls(page)).filter((c) => c.type === 'invoke');
  const count = (name) => seen.filter((c) => c.name === name).length;
  return { start_install: count('start_install'), cancel_install: count('cancel_install'),
    launch_app: count('launch_app'), exit_setup: count('exit_setup') };
}

const NONE = { start_install: 0, cancel_install: 0, launch_app: 0, exit_setup: 0 };
const toStep1Ticked = async (page) => {
  await page.click('#btnNext');
  await page.check('#agreeCb');
};
const toStep2 = async (page) => {
  await toStep1Ticked(page);
  await page.click('#btnNext');
};
const toStep3 = async (page) => {
  await toStep2(page);
  await page.click('#btnNext');
  await settle(page);
};
// Needs the page's clock (openPage with clock) for the done step's delay.
const toStep4 = async (page, success = true) => {
  await toStep3(page);
  await emit(page, 'setup-done', success
    ? { success: true, error: null, install_path: '/opt/valtorine-gateway', mode: 'deb' }
    : { success: false, error: '下载 gw.deb 失败: 已取消', install_path: null, mode: 'deb' });
  await page.clock.runFor(400);
};

// A hidden button may still be reached: a script can click it. Whatever reaches it, it
// must not act.
describe('hidden toolbar buttons', () => {
  const BUTTONS = { '#btnBack': 'back', '#btnCancel': 'cancel', '#btnNext': 'next', '#btnClose': 'close' };
  const STEPS = [
    // [where, how the page gets there, step, toolbar there]
    ['at load', async () => {}, 0, TOOLBAR.markup],
    ['on step 0', async (page) => {
      await page.click('#btnNext');
      await page.click('#btnBack');
    }, 0, TOOLBAR[0]],
    ['on step 1 unticked', (page) => page.click('#btnNext'), 1, TOOLBAR['1 unticked']],
    ['on step 1 ticked', toStep1Ticked, 1, TOOLBAR['1 ticked']],
    ['on step 2', toStep2, 2, TOOLBAR[2]],
    ['on step 3', toStep3, 3, TOOLBAR[3]],
    ['on step 4 after success', (page) => toStep4(page, true), 4, TOOLBAR['4 success']],
    ['on step 4 after failure', (page) => toStep4(page, false), 4, TOOLBAR['4 failure']],
  ];
  for (const [where, reach, step, toolbar] of STEPS) {
    const hidden = Object.keys(BUTTONS).filter((sel) => !toolbar[BUTTONS[sel]]);
    test(`${where}, clicking the hidden ${hidden.join(', ')} changes nothing`, async (t) => {
      const page = await openPage(t, {}, { clock: true });
      await settle(page);
      await reach(page);
      await settle(page);
      assert.deepEqual(await readToolbar(page), toolbar);
      const steps = await readSteps(page);
      const before = await calls(page);
      for (const sel of hidden) {
        await page.$eval(sel, (el) => el.click());
        await settle(page);
        await page.clock.runFor(1000);
        assert.equal(await page.evaluate(() => state.step), step, `step after ${sel}`);
        assert.deepEqual(await readSteps(page), steps, `pages and step bar after ${sel}`);
        assert.deepEqual(await readToolbar(page), toolbar, `toolbar after ${sel}`);
        assert.deepEqual(await calls(page), before, `bridge calls after ${sel}`);
      }
    });
  }

  test('hiding the focused button leaves the focus on no button', async (t) => {
    const page = await openPage(t);
    await toStep2(page);
    await page.focus('#btnNext');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal(await page.evaluate(() => state.step), 3);
    assert.equal(await page.evaluate(() => document.activeElement.closest('button') === null), true,
      'the focus stays off "取消"');
  });
});

describe('double clicks', () => {
  const CASES = [
    // [name, how the page gets there, button, step after, toolbar after, invokes after]
    ['"下一步" on step 0 with consent ticked earlier', async (page) => {
      await toStep1Ticked(page);
      await page.click('#btnBack');
    }, '#btnNext', 1, TOOLBAR['1 ticked'], NONE],
    ['"下一步" on step 1', toStep1Ticked, '#btnNext', 2, TOOLBAR[2], NONE],
    ['"上一步" on step 2', toStep2, '#btnBack', 1, TOOLBAR['1 ticked'], NONE],
    ['"开始安装" on step 2', toStep2, '#btnNext', 3, TOOLBAR[3], { ...NONE, start_install: 1 }],
    // Without a step change each click is a press of its own.
    ['"取消" on step 3', async (page) => {
      await toStep2(page);
      await page.click('#btnNext');
    }, '#btnCancel', 3, TOOLBAR[3], { ...NONE, start_install: 1, cancel_install: 2 }],
    ['"立即启动" on step 4', async (page) => {
      await toStep2(page);
      await page.click('#btnNext');
      await settle(page);
      await emit(page, 'setup-done', { success: true, error: null, install_path: '/opt/valtorine-gateway', mode: 'deb' });
      await page.clock.runFor(400);
    }, '#btnNext', 4, TOOLBAR['4 success'], { ...NONE, start_install: 1, launch_app: 2 }],
  ];
  for (const [name, reach, button, step, toolbar, want] of CASES) {
    test(`a double click on ${name}`, async (t) => {
      const page = await openPage(t, { answers: { launch_app: { defer: true } } }, { clock: true });
      await settle(page);
      await reach(page);
      await settle(page);
      await doubleClick(page, button);
      assert.equal(await page.evaluate(() => state.step), step);
      assert.deepEqual(await readToolbar(page), toolbar);
      assert.deepEqual(await countInvokes(page), want);
    });
  }

  // In the real window a press at the same spot within the double-click time is the third
  // click of the double click (detail 3) and is dropped. These presses start a new click
  // sequence: a click whose count is 1 (after the double-click time, or elsewhere), or a
  // press from the keyboard (count 0).
  const PRESSES = [
    ['a click whose count is 1', (page) => page.click('#btnCancel')],
    ['the keyboard', async (page) => {
      await page.focus('#btnCancel');
      await page.keyboard.press('Enter');
    }],
  ];
  for (const [how, press] of PRESSES) {
    test(`after a double click on "开始安装", a press of "取消" that starts a new click sequence (${how}) cancels`, async (t) => {
      const page = await openPage(t);
      await toStep2(page);
      await doubleClick(page, '#btnNext');
      await press(page);
      await settle(page);
      assert.deepEqual(await countInvokes(page), { ...NONE, start_install: 1, cancel_install: 1 });
    });
  }

  test('a done step shown between the two clicks on "取消" ignores the second', async (t) => {
    const page = await openPage(t, {}, { clock: true });
    await settle(page);
    await toStep2(page);
    await page.click('#btnNext');
    await settle(page);
    await doubleClick(page, '#btnCancel', async () => {
      await emit(page, 'setup-done', { success: false, error: '下载 gw.deb 失败: 已取消', install_path: null, mode: 'deb' });
      await page.clock.runFor(400);
      assert.deepEqual(await readToolbar(page), TOOLBAR['4 failure'], '"关闭" stands where "取消" was');
    });
    assert.equal(await page.evaluate(() => state.step), 4);
    assert.deepEqual(await countInvokes(page), { ...NONE, start_install: 1, cancel_install: 1 });
    assert.equal(await focused(page), '#doneTitle', 'the second click leaves the focus on the done heading');
  });

  // A click that is dropped must not move the focus either, although its press comes
  // before the page knows: the focus stays where the step change put it, a press of
  // Enter there sends nothing, and Tab goes on from the step's content. In the way of
  // the later clicks stand a disabled "下一步" (step 0), "开始安装" (step 1), "上一步"
  // again (step 2 back) and "取消" (step 2 on).
  const CHANGES = [
    // [name, how the page gets there, the button clicked, where the focus goes, where Tab then
    //  takes it, invokes after]
    ['"下一步" on step 0', async () => {}, '#btnNext', '[data-page="1"] h2', ['#agreementText', '#agreeCb'], NONE],
    ['"下一步" on step 1', toStep1Ticked, '#btnNext', '[data-page="2"] h2', ['#installPath', '#portInput'], NONE],
    ['"上一步" on step 2', toStep2, '#btnBack', '[data-page="1"] h2', ['#agreementText', '#agreeCb'], NONE],
    ['"开始安装" on step 2', toStep2, '#btnNext', '#installModeTitle', ['#btnCancel'], { ...NONE, start_install: 1 }],
  ];
  for (const [name, reach, button, focusSel, tabs, want] of CHANGES) {
    for (const [how, count] of [['double', 2], ['triple', 3]]) {
      test(`a ${how} click on ${name} leaves the focus on the step's content`, async (t) => {
        const page = await openPage(t, {}, { clock: true });
        await settle(page);
        await reach(page);
        await settle(page);
        await multiClick(page, button, count);
        const step = await page.evaluate(() => state.step);
        assert.ok(await page.$eval(focusSel, (el) => el === document.activeElement),
          `the focus is on ${focusSel}, not on ${await focused(page)}`);
        await page.keyboard.press('Enter');
        await settle(page);
        await page.clock.runFor(1000);
        assert.equal(await page.evaluate(() => state.step), step, 'step after Enter');
        assert.deepEqual(await countInvokes(page), want, 'commands sent by the clicks and Enter');
        assert.deepEqual(await tabThrough(page, tabs.length), tabs, 'where Tab goes from there');
      });
    }
  }
});

// A held key sends one keydown, then auto-repeat keydowns (`repeat` set) until its keyup.
// A hold counts as the one press it began with, on a button that keeps the focus as on
// one whose step change takes the focus away.
// A button acts on Enter at its keydown and on Space at its keyup.
describe('held keys', () => {
  const REPEATS = 4;
  const PLACES = [
    // [name, how the page gets there, button, step after, toolbar after, invokes after]
    ['"上一步" on step 2', toStep2, '#btnBack', 1, TOOLBAR['1 ticked'], NONE],
    ['"下一步" on step 1', toStep1Ticked, '#btnNext', 2, TOOLBAR[2], NONE],
    ['"开始安装" on step 2', toStep2, '#btnNext', 3, TOOLBAR[3], { ...NONE, start_install: 1 }],
    ['"取消" on step 3', toStep3, '#btnCancel', 3, TOOLBAR[3], { ...NONE, start_install: 1, cancel_install: 1 }],
    ['"立即启动" on step 4', toStep4, '#btnNext', 4, TOOLBAR['4 success'], { ...NONE, start_install: 1, launch_app: 1 }],
    ['"关闭" on step 4', toStep4, '#btnClose', 4, TOOLBAR['4 success'], { ...NONE, start_install: 1, exit_setup: 1 }],
  ];
  // [playwright's name, the event's key]
  const KEYS = [['Enter', 'Enter'], ['Space', ' ']];
  for (const [name, reach, button, step, toolbar, want] of PLACES) {
    for (const [key, eventKey] of KEYS) {
      for (const repeats of [0, REPEATS]) {
        const how = repeats ? `held through ${repeats} auto-repeats` : 'pressed once';
        test(`${key} ${how} on ${name} acts once`, async (t) => {
          const page = await openPage(t, { answers: { launch_app: { defer: true } } }, { clock: true });
          await settle(page);
          await reach(page);
          await settle(page);
          await page.focus(button);
          await page.evaluate(() => {
            window.__keydowns = [];
            window.addEventListener('keydown', (e) => window.__keydowns.push([e.key, e.repeat]), true);
          });
          await page.keyboard.down(key);
          await settle(page);
          // Pressing a key that is already down is how playwright sends an auto-repeat.
          for (let i = 0; i < repeats; i++) {
            await page.keyboard.down(key);
            await settle(page);
          }
          await page.keyboard.up(key);
          await settle(page);
          assert.deepEqual(await page.evaluate(() => window.__keydowns),
            [[eventKey, false], ...Array.from({ length: repeats }, () => [eventKey, true])]);
          assert.equal(await page.evaluate(() => state.step), step);
          assert.deepEqual(await readToolbar(page), toolbar);
          assert.deepEqual(await countInvokes(page), want);
        });
      }
    }
  }
});

// A step change moves the focus to the new step's own content, never onto a toolbar
// button: a quick second press of the key that made the change then reaches nothing
// (it would start the installation from the disclaimer, or cancel it), and Tab goes
// on from the step's content to its first control.
describe('focus after a step change', () => {
  const DONE = {
    success: { success: true, error: null, install_path: '/opt/valtorine-gateway', mode: 'deb' },
    failure: { success: false, error: '下载 gw.deb 失败: 已取消', install_path: null, mode: 'deb' },
  };
  const doneArrives = (outcome) => async (page) => {
    await page.focus('#btnCancel');
    await emit(page, 'setup-done', DONE[outcome]);
    await page.clock.runFor(400);
  };
  // The disclaimer box is a Tab stop of its own (WebKitGTK makes none of a box that
  // scrolls, as Chromium does).
  const STEP1_TABS = ['#agreementText', '#agreeCb'];
  const CHANGES = [
    // [change, how the page gets there, the button pressed with the key (or what makes
    //  the change), step after, where the focus goes, where Tab then takes it, invokes after]
    ['0 → 1 with "下一步"', async () => {}, '#btnNext', 1, '[data-page="1"] h2', STEP1_TABS, NONE],
    ['0 → 1 with "下一步", consent ticked earlier', async (page) => {
      await toStep1Ticked(page);
      await page.click('#btnBack');
    }, '#btnNext', 1, '[data-page="1"] h2', [...STEP1_TABS, '#btnBack', '#btnNext'], NONE],
    ['1 → 2 with "下一步"', toStep1Ticked, '#btnNext', 2, '[data-page="2"] h2', ['#installPath', '#portInput', '#btnBack'], NONE],
    ['2 → 3 with "开始安装"', toStep2, '#btnNext', 3, '#installModeTitle', ['#btnCancel'], { ...NONE, start_install: 1 }],
    ['2 → 1 with "上一步"', toStep2, '#btnBack', 1, '[data-page="1"] h2', STEP1_TABS, NONE],
    ['1 → 0 with "上一步"', toStep1Ticked, '#btnBack', 0, '[data-page="0"] h2', ['#btnNext'], NONE],
    ['3 → 4 on success, with "取消" focused', toStep3, doneArrives('success'), 4, '#doneTitle', ['#btnNext', '#btnClose'],
      { ...NONE, start_install: 1 }],
    ['3 → 4 on failure, with "取消" focused', toStep3, doneArrives('failure'), 4, '#doneTitle', ['#btnClose'],
      { ...NONE, start_install: 1 }],
  ];
  const KEYS = ['Enter', 'Space'];
  for (const [change, reach, make, step, focusSel, tabs, want] of CHANGES) {
    for (const key of KEYS) {
      const how = typeof make === 'string' ? `${key} pressed twice` : `${key} pressed after it`;
      test(`${change}, ${how}: the focus goes to the step's content, the press does nothing`, async (t) => {
        const page = await openPage(t, { answers: { launch_app: { defer: true } } }, { clock: true });
        await settle(page);
        await reach(page);
        await settle(page);
        if (typeof make === 'string') {
          await page.focus(make);
          await page.keyboard.press(key);
        } else {
          await make(page);
        }
        await settle(page);
        assert.equal(await page.evaluate(() => state.step), step);
        const focus = await page.evaluate((sel) => ({
          here: document.activeElement === document.querySelector(sel),
          outline: getComputedStyle(document.activeElement).outlineStyle,
        }), focusSel);
        assert.ok(focus.here, `the focus is on ${focusSel}, not on ${await focused(page)}`);
        assert.equal(focus.outline, 'none', 'the focused content shows no focus ring');
        const spoken = await focusedObject(page);
        assert.deepEqual(spoken, { role: 'heading', name: spoken.shown, shown: spoken.shown },
          'a screen reader speaks the focused content as a heading with its text');
        assert.notEqual(spoken.shown, '', 'the focused content shows a text');

        const steps = await readSteps(page);
        const toolbar = await readToolbar(page);
        await page.keyboard.press(key);
        await settle(page);
        await page.clock.runFor(1000);
        assert.equal(await page.evaluate(() => state.step), step, 'step after the press');
        assert.deepEqual(await readSteps(page), steps, 'pages and step bar after the press');
        assert.deepEqual(await readToolbar(page), toolbar, 'toolbar after the press');
        assert.deepEqual(await countInvokes(page), want, 'commands sent');

        assert.deepEqual(await tabThrough(page, tabs.length), tabs, 'where Tab goes from there');
      });
    }
  }
});

// The disclaimer asks for consent to all six items, so the keyboard alone must bring
// each into view: its box is a Tab stop with a name, between the heading and the
// consent box, and scrolls with the keys that scroll a page.
describe('the disclaimer box', () => {
  const ring = (page, sel) => page.$eval(sel, (el) => getComputedStyle(el).outlineStyle);

  test('is a named Tab stop that shows the focus ring of the keyboard, and none for the mouse', async (t) => {
    const page = await openPage(t);
    await page.click('#btnNext');
    assert.ok(await page.$eval('[data-page="1"] h2', (el) => el === document.activeElement), 'the focus on the heading');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), '#agreementText');
    assert.deepEqual(await focusedObject(page), {
      role: 'region', name: '免责声明', shown: await page.$eval('#agreementText', (el) => el.innerText.trim()),
    });
    // The browser's own ring of keyboard focus, which the buttons show too.
    assert.equal(await ring(page, '#agreementText'), 'auto', 'reached with Tab, the box shows the focus ring');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), '#agreeCb');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), '#btnBack');
    assert.equal(await ring(page, '#btnBack'), 'auto');

    await page.click('#agreementText');
    assert.equal(await focused(page), '#agreementText');
    assert.equal(await ring(page, '#agreementText'), 'none', 'clicked, the box shows no ring');
  });

  test('Down, Page Down and End scroll it until its last item shows', async (t) => {
    const page = await openPage(t);
    await page.click('#btnNext');
    await page.keyboard.press('Tab');
    const look = () => page.$eval('#agreementText', (box) => {
      const shown = box.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(box.lastChild);
      const last = range.getBoundingClientRect();
      return { top: box.scrollTop, lastInside: last.top >= shown.top && last.bottom <= shown.bottom };
    });
    const start = await look();
    assert.deepEqual(start, { top: 0, lastInside: false });
    let top = start.top;
    for (const key of ['ArrowDown', 'PageDown']) {
      await page.keyboard.press(key);
      const now = await page.waitForFunction((before) => {
        const at = document.getElementById('agreementText').scrollTop;
        return at > before && at;
      }, top);
      top = await now.jsonValue();
    }
    await page.keyboard.press('End');
    await page.waitForFunction(() => {
      const box = document.getElementById('agreementText');
      return box.scrollHeight - box.scrollTop - box.clientHeight <= 1;
    });
    assert.equal((await look()).lastInside, true, 'the last item lies inside the box');
    assert.equal(await page.evaluate(() => document.querySelector('.content').scrollTop), 0, 'the page stays');
  });
});

describe('start-up', () => {
  test('retries every 200 ms until the bridge exists, then check_system and fetch_manifest', async (t) => {
    const page = await openPage(t, { bridgeLate: true }, { clock: true });
    await page.clock.runFor(5000);
    await page.click('#btnNext');
    assert.equal(await page.evaluate(() => state.step), 1, 'steps work without a bridge');

    // The retry timer last fired at t = 6000; the next one fires at 6200.
    await page.evaluate(() => window.__installBridge());
    await page.clock.runFor(199);
    assert.deepEqual(await calls(page), []);
    await page.clock.runFor(1);
    await settle(page);
    const seen = await calls(page);
    assert.deepEqual(seen.map((c) => c.name), ['check_system', 'fetch_manifest']);
    assert.equal(seen[0].at, 6200);
    assert.equal(await text(page, '#bannerVer'), 'v2.4.1');

    await page.clock.runFor(2000);
    assert.equal((await calls(page)).length, 2, 'no further start-up calls');
  });

  test('fetch_manifest waits for check_system to settle, also when it rejects', async (t) => {
    const page = await openPage(t, { answers: { check_system: { defer: true } } });
    await settle(page);
    assert.deepEqual((await calls(page)).map((c) => c.name), ['check_system']);
    await page.evaluate(() => window.__mock.settle('check_system', false, 'probe failed'));
    await settle(page);
    assert.deepEqual((await calls(page)).map((c) => c.name), ['check_system', 'fetch_manifest']);
    assert.equal(await text(page, '#bannerVer'), 'v2.4.1');
    assert.deepEqual(await page.evaluate(() => state.activePackages.map((p) => p.id)), ['gateway', 'next', 'skills']);
  });

  test('a rejected fetch_manifest leaves the banner and writes the console line', async (t) => {
    const page = await openPage(t, { answers: { fetch_manifest: { error: 'error sending request for url (https://x/)' } } });
    await settle(page);
    assert.equal(await text(page, '#bannerVer'), 'v—');
    assert.deepEqual(await page.evaluate(() => [state.manifest, state.activePackages]), [null, []]);
    assert.ok(page.console.some((l) => l === '[setup] manifest load failed: error sending request for url (https://x/)'), page.console.join('\n'));
  });
});

describe('starting the installation', () => {
  test('issues the seven subscriptions without waiting, then start_install', async (t) => {
    const page = await openPage(t, { listenNeverResolves: true });
    await settle(page);
    await enterProgress(page);
    await settle(page);
    const seen = (await calls(page)).slice(2);
    assert.deepEqual(seen.map((c) => `${c.type} ${c.name}`), [
      'listen setup-status', 'listen setup-progress', 'listen setup-log', 'listen setup-task-start',
      'listen setup-task-progress', 'listen setup-task-done', 'listen setup-done', 'invoke start_install',
    ]);
    assert.deepEqual(seen[7].args, { args: { mode: 'deb', gateway_url: null, gateway_port: 18789 } });
    assert.deepEqual(await page.evaluate(() => [window.__listenersBound, state.installing, state.finished]), [true, true, false]);
    assert.deepEqual(await readSteps(page), { pages: ['3'], bar: ['done', 'done', 'done', 'active', '-'] });
    assert.deepEqual(await readToolbar(page), TOOLBAR[3]);
    const cancelRight = await page.$eval('#btnCancel', (el) => el.getBoundingClientRect().right);
    assert.equal(cancelRight, 720 - 22, 'the right-hand group stays at the right end');

    await page.click('#btnCancel');
    await settle(page);
    assert.equal((await invokes(page, 'cancel_install')).length, 1);
    assert.deepEqual(await readToolbar(page), TOOLBAR[3], 'cancel changes nothing on the page');
    assert.equal(await page.$$eval('#logBox > div', (l) => l.length), 0);
  });

  const PORTS = [
    ['', 18789],
    ['not a number', 18789],
    ['0', 18789],
    ['-0', 18789],
    ['80.5', 80],
    ['1e3', 1],
    ['1', 1],
    ['1023', 1023],
    ['8080', 8080],
    ['65535', 65535],
    ['65536', 'rejected'],
    ['70000', 'rejected'],
    ['-1', 'rejected'],
  ];
  for (const [value, want] of PORTS) {
    test(`port field ${JSON.stringify(value)} → ${want}`, async (t) => {
      const page = await openPage(t);
      await enterProgress(page, value);
      await settle(page);
      const [start] = await invokes(page, 'start_install');
      const log = await page.$$eval('#logBox > div', (ls) => ls.map((l) => [l.className, l.textContent]));
      if (want === 'rejected') {
        assert.equal(start.args.args.gateway_port, Number(value));
        assert.deepEqual(log, [['err', `[错误] 调用 start_install 失败: invalid args \`args\` for command \`start_install\`: invalid value: ${Number(value)}, expected u16`]]);
        assert.equal(await page.evaluate(() => state.installing), false);
        assert.deepEqual(await readSteps(page), { pages: ['3'], bar: ['done', 'done', 'done', 'active', '-'] });
        assert.deepEqual(await readToolbar(page), TOOLBAR[3]);
      } else {
        assert.deepEqual(start.args, { args: { mode: 'deb', gateway_url: null, gateway_port: want } });
        assert.deepEqual(log, []);
        assert.equal(await page.evaluate(() => state.installing), true);
      }
    });
  }

  test('a bridge missing at the start gives the error line and is not retried', async (t) => {
    const page = await openPage(t, {}, { clock: true });
    await settle(page);
    await page.evaluate(() => window.__removeBridge());
    await enterProgress(page);
    await page.evaluate(() => window.__installBridge());
    await page.clock.runFor(3000);
    assert.deepEqual(await page.$$eval('#logBox > div', (ls) => ls.map((l) => [l.className, l.textContent])),
      [['err', '[错误] HostBridge API 未就绪']]);
    assert.deepEqual((await calls(page)).map((c) => c.name), ['check_system', 'fetch_manifest']);
    assert.equal(await page.evaluate(() => state.installing), true);
    assert.deepEqual(await readToolbar(page), TOOLBAR[3]);
  });
});

describe('progress events', () => {
  test('rows come from the deb packages in manifest order', async (t) => {
    const page = await openPage(t);
    await settle(page);
    await enterProgress(page);
    assert.deepEqual(await readRows(page), [
      { id: 'gateway', state: 'pending', icon: '○', name: 'gateway — 网关服务', desc: '— 网关服务', width: '', meta: '3.0 MB' },
      { id: 'next', state: 'pending', icon: '○', name: 'next — ', desc: '— ', width: '', meta: '1.5 KB' },
      { id: 'skills', state: 'pending', icon: '○', name: 'skills — ', desc: '— ', width: '', meta: '0 B' },
    ]);
    assert.equal(await text(page, '#installModeTitle'), '正在执行系统安装（deb）…');
    assert.equal(await text(page, '#installSubtitle'), '准备中');
    assert.equal(await text(page, '#overallPct'), '0.0%');
    assert.equal(await page.$eval('#overallFill', (el) => el.style.width), '0%');
  });

  test('task events drive the rows, their bars and meta texts', async (t) => {
    const page = await openPage(t);
    await settle(page);
    await enterProgress(page);
    const MiB = 1024 * 1024;
    const STEPS = [
      ['setup-task-start', { id: 'gateway', file: 'gw.deb', desc: '', total: 3 * MiB, index: 0, total_count: 3 },
        { id: 'gateway', state: 'active', icon: '●', width: '', meta: '3.0 MB' }],
      ['setup-task-progress', { id: 'gateway', phase: 'download', downloaded: 1.5 * MiB, total: 3 * MiB, percent: 50, speed_mbps: 2.25 },
        { id: 'gateway', state: 'active', icon: '●', width: '50%', meta: '1.5 MB / 3.0 MB · 2.3 MB/s' }],
      ['setup-task-progress', { id: 'gateway', phase: 'download', downloaded: 4096, total: 0, percent: 0, speed_mbps: 1.5 },
        { id: 'gateway', state: 'active', icon: '●', width: '0%', meta: '下载 0%' }],
      ['setup-task-progress', { id: 'gateway', phase: 'verify', downloaded: 1000, total: 3 * MiB, percent: 42.5, speed_mbps: 0 },
        { id: 'gateway', state: 'active', icon: '●', width: '42.5%', meta: '校验 43%' }],
      ['setup-task-progress', { id: 'gateway', phase: 'verify', downloaded: 1000, total: 3 * MiB, percent: 130, speed_mbps: null },
        { id: 'gateway', state: 'active', icon: '●', width: '100%', meta: '校验 130%' }],
      ['setup-task-done', { id: 'gateway', status: 'ok', message: null },
        { id: 'gateway', state: 'done', icon: '✓', width: '100%', meta: '完成' }],
      ['setup-task-progress', { id: 'unknown', phase: 'download', downloaded: 1, total: 2, percent: 50, speed_mbps: 1 }, null],
      ['setup-task-start', { id: 'next', file: 'next.deb', desc: '', total: 1536, index: 1, total_count: 3 },
        { id: 'next', state: 'active', icon: '●', width: '', meta: '1.5 KB' }],
    ];
    for (const [name, payload, want] of STEPS) {
      const before = await readRows(page);
      await emit(page, name, payload);
      const rows = await readRows(page);
      if (want === null) {
        assert.deepEqual(rows, before, `${name} for an unknown id changes nothing`);
        continue;
      }
      const row = rows.find((r) => r.id === want.id);
      const { name: _n, desc: _d, ...got } = row;
      assert.deepEqual(got, want, `${name} ${JSON.stringify(payload)}`);
    }
    const doneFill = await page.$eval('[data-id="gateway"] .task-bar-fill', (el) => getComputedStyle(el).backgroundImage + ' ' + getComputedStyle(el).backgroundColor);
    assert.equal(doneFill, 'none rgb(16, 185, 129)', 'a done row is solid green');
    assert.equal((await readRows(page)).find((r) => r.id === 'skills').state, 'pending');
  });

  test('overall label and bar follow setup-progress', async (t) => {
    const page = await openPage(t);
    await enterProgress(page);
    const CASES = [
      [20, '20.0%', '20%'],
      [40, '40.0%', '40%'],
      [60, '60.0%', '60%'],
      [65, '65.0%', '65%'],
      [92, '92.0%', '92%'],
      [33.333333333333336, '33.3%', '33.3333%'],
      [100, '100.0%', '100%'],
      [150, '150.0%', '100%'],
      [-5, '-5.0%', '0%'],
    ];
    for (const [payload, label, width] of CASES) {
      await emit(page, 'setup-progress', payload);
      assert.deepEqual(
        [await text(page, '#overallPct'), await page.$eval('#overallFill', (el) => el.style.width)],
        [label, width], String(payload));
    }
  });

  test('status lines set the subtitle and log lines get their classes', async (t) => {
    const page = await openPage(t);
    await enterProgress(page);
    await emit(page, 'setup-status', '正在下载 gateway');
    assert.equal(await text(page, '#installSubtitle'), '正在下载 gateway');

    const LINES = [
      ['[清单] 读取在线清单', ''],
      ['[警告] 缓存文件长度不符', 'warn'],
      ['[错误] 下载 gw.deb 失败: error sending request', 'err'],
      ['前缀 [警告] 与 [错误] 同在', 'err'],
      ['<b>not bold</b> & "quoted"', ''],
      ['第一行\n第二行', ''],
    ];
    for (const [line] of LINES) await emit(page, 'setup-log', line);
    const got = await page.$$eval('#logBox > div', (ls) => ls.map((l) => [l.textContent, l.className, l.children.length]));
    assert.deepEqual(got, LINES.map(([line, cls]) => [line, cls, 0]));
    const colours = await page.$$eval('#logBox > div', (ls) => ls.map((l) => getComputedStyle(l).color));
    assert.deepEqual(colours.slice(0, 3), ['rgb(203, 213, 225)', 'rgb(252, 211, 77)', 'rgb(252, 165, 165)']);
    const twoLines = await page.$eval('#logBox > div:last-child', (l) => l.getBoundingClientRect().height);
    const oneLine = await page.$eval('#logBox > div:first-child', (l) => l.getBoundingClientRect().height);
    assert.ok(twoLines > oneLine * 1.5, 'a line break inside a log text starts a new visual line');
  });

  test('log bursts keep every line, end scrolled to the end and cost no layout per line', async (t) => {
    const page = await openPage(t);
    await enterProgress(page);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const layouts = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
    await page.evaluate(() => {
      window.__logInserts = 0;
      const count = (records) => {
        window.__logInserts += records.filter((r) => r.addedNodes.length > 0).length;
      };
      window.__logObserver = new MutationObserver(count);
      window.__logObserver.observe(document.getElementById('logBox'), { childList: true });
      window.__takeLogInserts = () => {
        count(window.__logObserver.takeRecords());
        const n = window.__logInserts;
        window.__logInserts = 0;
        return n;
      };
    });

    const KINDS = [['[下载] gw.deb', ''], ['[警告] 缓存文件长度不符', 'warn'], ['dpkg: [错误] 依赖关系问题', 'err']];
    const linesOf = (n, tag) => Array.from({ length: n }, (_, i) => {
      const [text, cls] = KINDS[i % KINDS.length];
      return [`${text} ${tag} #${i}`, cls];
    });
    // Each burst reaches the page in one go, as the bridge delivers a batch of events.
    const BURSTS = [
      ['a burst of 3000 lines', linesOf(3000, 'a')],
      ['a single line after it', linesOf(1, 'b')],
      ['a short burst', linesOf(4, 'c')],
      ['a second long burst', linesOf(1500, 'd')],
    ];
    const shown = [];
    for (const [name, lines] of BURSTS) {
      const before = await layouts();
      await page.evaluate((texts) => {
        for (const text of texts) window.__mock.emit('setup-log', text);
      }, lines.map(([text]) => text));
      await nextFrame(page);
      const cost = (await layouts()) - before;
      shown.push(...lines);

      const box = await page.$eval('#logBox', (el) => ({
        lines: [...el.children].map((l) => [l.textContent, l.className]),
        atEnd: el.scrollHeight - el.scrollTop - el.clientHeight,
        scrolled: el.scrollTop,
      }));
      assert.deepEqual(box.lines, shown, `${name}: every line in order with its class`);
      assert.ok(box.scrolled > 0 && box.atEnd <= 1, `${name}: scrolled to the end (${JSON.stringify(box)})`);
      assert.ok(cost <= 3, `${name}: ${cost} layouts for ${lines.length} lines`);
      assert.equal(await page.evaluate(() => window.__takeLogInserts()), 1, `${name}: one insertion into the box`);
    }
  });

  test('ids and descriptions with quotes or markup are found and shown as text', async (t) => {
    const ids = ['a"b', "it's", 'x]y[z', '<img src=x onerror="window.__xss=1">', 'a\\b'];
    const manifest = {
      ...MANIFEST,
      packages: ids.map((id, i) => ({ id, file: `${i}.deb`, desc: `<i>${id}</i>`, size: 1, sha256: 'x', extract: false, modes: ['deb'] })),
    };
    const page = await openPage(t, { answers: { fetch_manifest: { value: manifest } } });
    await settle(page);
    await enterProgress(page);
    for (const id of ids) {
      await emit(page, 'setup-task-done', { id, status: 'ok', message: null });
    }
    const rows = await readRows(page);
    assert.deepEqual(rows.map((r) => [r.id, r.state, r.name, r.meta]), ids.map((id) => [id, 'done', `${id} — <i>${id}</i>`, '完成']));
    assert.equal(await page.$$eval('#taskList img, #taskList i', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  });

  test('a manifest that answers after step 3 was entered adds no rows', async (t) => {
    const page = await openPage(t, { answers: { fetch_manifest: { defer: true } } });
    await settle(page);
    await enterProgress(page);
    await page.evaluate((m) => window.__mock.settle('fetch_manifest', true, m), MANIFEST);
    await settle(page);
    assert.equal(await text(page, '#bannerVer'), 'v2.4.1');
    assert.deepEqual(await readRows(page), []);
    await emit(page, 'setup-task-start', { id: 'gateway', file: 'gw.deb', desc: '', total: 1, index: 0, total_count: 1 });
    assert.deepEqual(await readRows(page), []);
  });

  test('without a manifest the run still shows subtitle, progress, log and outcome', async (t) => {
    const page = await openPage(t, { answers: { fetch_manifest: { error: 'manifest HTTP 404' } } }, { clock: true });
    await settle(page);
    await enterProgress(page);
    await settle(page);
    assert.equal(await text(page, '#bannerVer'), 'v—');
    await emit(page, 'setup-status', '[离线] 使用本地安装包');
    await emit(page, 'setup-task-start', { id: 'gateway', file: 'gw.deb', desc: '', total: 1, index: 0, total_count: 1 });
    await emit(page, 'setup-progress', 60);
    await emit(page, 'setup-log', '[离线] 复制 gw.deb');
    await emit(page, 'setup-done', { success: true, error: null, install_path: '/opt/valtorine-gateway', mode: 'deb' });
    assert.deepEqual(await readRows(page), []);
    assert.equal(await text(page, '#installSubtitle'), '[离线] 使用本地安装包');
    assert.equal(await text(page, '#overallPct'), '60.0%');
    assert.equal(await text(page, '#logBox'), '[离线] 复制 gw.deb');
    await page.clock.runFor(400);
    assert.equal(await text(page, '#doneTitle'), '安装完成！');
  });
});

describe('outcome', () => {
  const SUCCESS_TIP = '点击下方「立即启动」按钮启动 Gateway 控制台。';
  const FAILURE_TIP = '请将上一步的日志发给开发者排查。';
  const OUTCOMES = [
    ['success', { success: true, error: null, install_path: '/opt/valtorine-gateway', mode: 'deb' },
      { icon: '✓', error: false, title: '安装完成！', desc: 'Valtorine 已以 deb 包形式安装到 /opt/valtorine-gateway。', path: '📁 /opt/valtorine-gateway', tip: SUCCESS_TIP, toolbar: TOOLBAR['4 success'] }],
    ['success without install_path', { success: true, mode: 'deb' },
      { icon: '✓', error: false, title: '安装完成！', desc: 'Valtorine 已以 deb 包形式安装到 /opt/valtorine-gateway。', path: '📁 ', tip: SUCCESS_TIP, toolbar: TOOLBAR['4 success'] }],
    ['failure', { success: false, error: '安装已取消', install_path: null, mode: 'deb' },
      { icon: '✕', error: true, title: '安装失败', desc: '安装已取消', path: '', tip: FAILURE_TIP, toolbar: TOOLBAR['4 failure'] }],
    ['failure without error', { success: false, install_path: null, mode: 'deb' },
      { icon: '✕', error: true, title: '安装失败', desc: '未知错误', path: '', tip: FAILURE_TIP, toolbar: TOOLBAR['4 failure'] }],
    ['failure with an empty error', { success: false, error: '', install_path: null, mode: 'deb' },
      { icon: '✕', error: true, title: '安装失败', desc: '未知错误', path: '', tip: FAILURE_TIP, toolbar: TOOLBAR['4 failure'] }],
    ['success given as a non-boolean', { success: 'true', error: null, install_path: '/x', mode: 'deb' },
      { icon: '✕', error: true, title: '安装失败', desc: '未知错误', path: '', tip: FAILURE_TIP, toolbar: TOOLBAR['4 failure'] }],
  ];
  for (const [name, payload, want] of OUTCOMES) {
    test(`done page: ${name}`, async (t) => {
      const page = await openPage(t, {}, { clock: true });
      await settle(page);
      await enterProgress(page);
      await settle(page);
      await emit(page, 'setup-done', payload);
      assert.deepEqual(await page.evaluate(() => [state.installing, state.finished]), [false, true]);
      await page.clock.runFor(399);
      assert.deepEqual(await readSteps(page), { pages: ['3'], bar: ['done', 'done', 'done', 'active', '-'] });
      assert.deepEqual(await readToolbar(page), TOOLBAR[3], 'the progress step stays until the delay ends');
      await page.clock.runFor(1);

      assert.deepEqual(await readSteps(page), { pages: ['4'], bar: ['done', 'done', 'done', 'done', 'active'] });
      const got = await page.evaluate(() => ({
        icon: doneIcon.textContent,
        error: doneIcon.classList.contains('done-error-icon'),
        title: doneTitle.textContent,
        desc: doneDesc.textContent,
        path: donePath.textContent,
        tip: doneTip.textContent,
      }));
      got.toolbar = await readToolbar(page);
      assert.deepEqual(got, want);
      const iconColour = await page.$eval('#doneIcon', (el) => getComputedStyle(el).backgroundColor);
      assert.equal(iconColour, want.error ? 'rgb(239, 68, 68)' : 'rgb(16, 185, 129)');
      assert.ok(await page.$eval('#donePath', (el) => el.getBoundingClientRect().height) > 0, 'the path box stays');

      await page.click('#btnClose');
      await settle(page);
      assert.equal((await invokes(page, 'exit_setup')).length, 1);
      assert.equal((await invokes(page, 'launch_app')).length, 0);
    });
  }

  async function reachSuccess(page) {
    await settle(page);
    await enterProgress(page);
    await settle(page);
    await emit(page, 'setup-done', { success: true, error: null, install_path: '/opt/valtorine-gateway', mode: 'deb' });
    await page.clock.runFor(400);
  }

  test('launch invokes launch_app, then exit_setup 600 ms after it resolved', async (t) => {
    const page = await openPage(t, {}, { clock: true });
    await reachSuccess(page);
    await page.click('#btnNext');
    await settle(page);
    const [launch] = await invokes(page, 'launch_app');
    assert.deepEqual(launch.args, { target: 'gateway-deb' });
    await page.clock.runFor(599);
    assert.equal((await invokes(page, 'exit_setup')).length, 0);
    await page.clock.runFor(1);
    const [exit] = await invokes(page, 'exit_setup');
    assert.equal(exit.at - launch.at, 600);
    assert.equal(await page.evaluate(() => state.step), 4);
  });

  test('a second press before the end invokes launch_app again', async (t) => {
    const page = await openPage(t, { answers: { launch_app: { defer: true } } }, { clock: true });
    await reachSuccess(page);
    await page.click('#btnNext');
    await page.click('#btnNext');
    await settle(page);
    assert.equal((await invokes(page, 'launch_app')).length, 2);
    assert.deepEqual(await readToolbar(page), TOOLBAR['4 success']);
  });

  test('a rejected launch shows the alert and stays on the done step', async (t) => {
    const page = await openPage(t, { answers: { launch_app: { error: '启动失败: Permission denied (os error 13)' } } }, { clock: true });
    await reachSuccess(page);
    await page.click('#btnNext');
    await settle(page);
    await page.clock.runFor(2000);
    assert.deepEqual(page.dialogs, ['启动失败: 启动失败: Permission denied (os error 13)']);
    assert.equal((await invokes(page, 'exit_setup')).length, 0);
    assert.deepEqual(await readSteps(page), { pages: ['4'], bar: ['done', 'done', 'done', 'done', 'active'] });
    assert.deepEqual(await readToolbar(page), TOOLBAR['4 success']);
    await page.click('#btnNext');
    await settle(page);
    assert.equal((await invokes(page, 'launch_app')).length, 2);
    assert.equal(page.dialogs.length, 2);
  });
});

test('humanSize', async (t) => {
  const page = await openPage(t);
  const KB = 1024, MB = KB * 1024, GB = MB * 1024;
  const CASES = [
    [0, '0 B'], [undefined, '0 B'], [null, '0 B'], [512, '512 B'], [1023, '1023 B'],
    [1024, '1.0 KB'], [1.5 * KB, '1.5 KB'], [1075, '1.0 KB'], [1126.4, '1.1 KB'], [1127, '1.1 KB'],
    [MB - 1, '1024.0 KB'], [MB, '1.0 MB'], [1.25 * MB, '1.3 MB'], [100.75 * MB, '100.8 MB'],
    [GB, '1.00 GB'], [1.5 * GB, '1.50 GB'], [1.125 * GB, '1.13 GB'], [5 * 1024 * GB, '5120.00 GB'],
  ];
  const got = await page.evaluate((ns) => ns.map((n) => humanSize(n)), CASES.map(([n]) => n));
  assert.deepEqual(got, CASES.map(([, s]) => s));
  assert.equal(await page.evaluate(() => humanSize()), '0 B');
});

describe('layout at 720 × 600', () => {
  test('only the content region scrolls, with many rows and a long log', async (t) => {
    const longId = 'valtorine-gateway-with-a-very-long-package-identifier-that-has-no-spaces-at-all-anywhere';
    const manifest = {
      ...MANIFEST,
      packages: Array.from({ length: 40 }, (_, i) => ({
        id: i === 0 ? longId : `pkg-${i}`, file: `${i}.deb`, desc: i === 0 ? '很长的描述'.repeat(12) : `包 ${i}`,
        size: (i + 1) * 7 * 1024 * 1024, sha256: 'x', extract: false, modes: ['deb'],
      })),
    };
    const page = await openPage(t, { answers: { fetch_manifest: { value: manifest } } });
    await settle(page);
    const frame = () => page.evaluate(() => {
      const r = (sel) => { const b = document.querySelector(sel).getBoundingClientRect(); return [b.top, b.bottom]; };
      return { banner: r('.banner'), steps: r('.steps'), toolbar: r('.toolbar'), docScroll: document.scrollingElement.scrollHeight, scrollY: window.scrollY };
    });
    const atLoad = await frame();
    assert.equal(atLoad.banner[0], 0);
    assert.equal(atLoad.toolbar[1], 600);
    assert.equal(atLoad.docScroll, 600);

    // The disclaimer scrolls inside its own box, with the consent row below it.
    await page.click('#btnNext');
    const box = await page.$eval('#agreementText', (el) => ({
      h: el.getBoundingClientRect().height, sh: el.scrollHeight, bottom: el.getBoundingClientRect().bottom,
      row: document.querySelector('.agree-row').getBoundingClientRect().top,
    }));
    assert.equal(box.h, 220);
    assert.ok(box.sh > 220);
    assert.ok(box.row >= box.bottom);

    await page.check('#agreeCb');
    await page.click('#btnNext');
    await page.click('#btnNext');
    await page.evaluate(() => {
      for (let i = 0; i < 300; i++) {
        window.__mock.emit('setup-log', i === 5 ? '[复制] /tmp/' + 'x'.repeat(300) : `[下载] line ${i}`);
      }
    });
    await emit(page, 'setup-task-progress', { id: longId, phase: 'download', downloaded: 1.5 * 1024 * 1024 * 1024, total: 3 * 1024 * 1024 * 1024, percent: 50, speed_mbps: 12.34 });
    await nextFrame(page);

    const content = await page.$eval('.content', (el) => ({ sh: el.scrollHeight, ch: el.clientHeight }));
    assert.ok(content.sh > content.ch + 500, 'the progress page is taller than the region');
    const log = await page.$eval('#logBox', (el) => ({
      h: el.getBoundingClientRect().height, atEnd: el.scrollHeight - el.scrollTop - el.clientHeight, sw: el.scrollWidth, cw: el.clientWidth,
    }));
    assert.equal(log.h, 130);
    assert.ok(log.atEnd <= 1, 'the log box is scrolled to its end');
    assert.ok(log.sw <= log.cw, 'long log lines wrap');

    const row = await page.$eval(`[data-id="${longId}"]`, (r) => {
      const lines = (el) => { const range = document.createRange(); range.selectNodeContents(el); return new Set([...range.getClientRects()].map((c) => Math.round(c.top))).size; };
      return { name: lines(r.querySelector('.task-name')), meta: lines(r.querySelector('.task-meta')), metaText: r.querySelector('.task-meta').textContent, overflow: r.scrollWidth - r.clientWidth };
    });
    assert.ok(row.name > 1, 'a long name wraps');
    assert.equal(row.meta, 1, 'the meta text stays on one line');
    assert.equal(row.metaText, '1.50 GB / 3.00 GB · 12.3 MB/s');
    assert.ok(row.overflow <= 0);

    await page.mouse.move(360, 300);
    await page.mouse.wheel(0, 2000);
    await page.waitForFunction(() => document.querySelector('.content').scrollTop > 0);
    await page.keyboard.press('End');
    assert.deepEqual(await frame(), atLoad, 'banner, step bar and toolbar never move and the document never scrolls');

  });

  test('text can be selected only inside the log box', async (t) => {
    const page = await openPage(t);
    await page.click('[data-page="0"] p', { clickCount: 3 });
    assert.equal(await page.evaluate(() => String(getSelection())), '');
    await enterProgress(page);
    await emit(page, 'setup-log', '[脚本] selectable line');
    await page.click('#logBox > div', { clickCount: 3 });
    assert.match(await page.evaluate(() => String(getSelection())), /selectable line/);
    await page.evaluate(() => getSelection().removeAllRanges());
    await page.click('#installSubtitle', { clickCount: 3 });
    assert.equal(await page.evaluate(() => String(getSelection())), '');
  });
});
