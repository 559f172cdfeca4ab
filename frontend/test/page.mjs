// Drives the application's page in headless Chromium through the browser bridge, with
// a fake program behind it (src/shell/page_test.cpp): states, session lists and toasts
// are pushed through the bridge by the test-only operations Test.Emit and Test.State,
// answers are scripted with Test.Script and the page's calls read back with
// Test.Calls. Exits non-zero on the first failed check.
import assert from 'node:assert/strict';
import { env, launch, onlyFrom, stepper } from './chromium.mjs';

const url = env('ORBIVANE_PAGE_URL');
const origin = new URL(url).origin;
const screenshots = process.env.ORBIVANE_SCREENSHOTS || '';
const step = stepper();

const browser = await launch();
const elsewhere = [];
const problems = [];
try {
  const context = await onlyFrom(browser, origin, elsewhere);
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const frames = []; // what the program sent the page
  page.on('websocket', (ws) => ws.on('framereceived', (f) => frames.push(String(f.payload))));
  const shot = async (name) => {
    if (screenshots) await page.screenshot({ path: `${screenshots}/page-${name}.png` });
  };

  // ---- helpers ----
  const prog = (op, ...args) => page.evaluate(([o, a]) => window.orbivane.call(o, ...a), [op, args]);
  const emit = (event, data) => prog('Test.Emit', event, data);
  const script = (op, ...answers) => prog('Test.Script', op, ...answers);
  let seen = [];
  // The calls of op since the last look, once n of them came.
  const callsOf = async (op, n = 1) => {
    const until = Date.now() + 5000;
    for (;;) {
      seen.push(...(await prog('Test.Calls')));
      const got = seen.filter((c) => c[0] === op);
      if (got.length >= n) {
        seen = seen.filter((c) => c[0] !== op);
        return got.map((c) => c.slice(1));
      }
      if (Date.now() > until) throw new Error(`no call of ${op}; calls: ${JSON.stringify(seen)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const noCallOf = async (op) => {
    seen.push(...(await prog('Test.Calls')));
    assert.deepEqual(
      seen.filter((c) => c[0] === op),
      [],
      `${op} was called`,
    );
  };
  const toastIs = (text) =>
    page.waitForFunction(
      (t) => {
        const el = document.getElementById('toast');
        return el.textContent === t && el.classList.contains('show');
      },
      text,
      { timeout: 5000 },
    );
  const textOf = (sel) => page.locator(sel).textContent();
  const waitText = (sel, text) =>
    page.waitForFunction(([s, t]) => document.querySelector(s).textContent === t, [sel, text], { timeout: 5000 });
  const nav = (view) => page.click(`.nav-item[data-view="${view}"]`);
  const state = (over = {}) => ({
    bound: true,
    device_code: '123456789',
    device_name: '书房',
    temp_password: 'k3x9q2',
    status: 'online — 已连接服务端，等待连接',
    session_state: 'online',
    email: 'ann@example.com',
    server: 'https://rd.example.com',
    version: '1.13.0',
    os: 'Linux 6.1.0',
    autostart: false,
    sessions: [],
    ...over,
  });

  // ---- start-up ----
  const res = await page.goto(url);
  assert.equal(res.status(), 200);
  const csp = res.headers()['content-security-policy'];
  assert.match(csp, /script-src 'self'/);
  assert.doesNotMatch(csp, /unsafe/);
  await page.waitForSelector('html[data-ready="1"]', { timeout: 10000 });
  assert.equal(await page.evaluate(() => performance.getEntriesByName('orbivane-ready').length), 1);
  for (let i = 0; (await prog('Test.Marks')) < 1; ++i) {
    assert.ok(i < 100, 'the ready mark never reached the program');
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(await page.locator('#login-mask').isVisible(), true);
  await shot('login');
  step('page loads, renders the first state, marks itself ready');

  // The texts of this platform, and the switch that does nothing.
  const body = await page.evaluate(() => document.body.textContent);
  for (const t of ['登录桌面后静默运行到托盘，随时可被连接', '自托管远程桌面 · Linux 客户端',
    '卸载请在终端运行 orbivane -uninstall，或从应用菜单里卸载。'])
    assert.ok(body.includes(t), t);
  assert.ok(await page.getAttribute('#login-server', 'placeholder'));
  assert.equal(await page.getAttribute('#login-email', 'placeholder'), 'you@example.com');
  assert.equal(await page.locator('#toggle-clipboard').isDisabled(), true);

  // ---- rendering a state ----
  const snapshot = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        mask: !$('login-mask').hidden,
        account: $('account-line').textContent,
        dot: $('status-dot').className,
        status: $('status-text').textContent,
        tip: $('status-text').title,
        code: $('device-code').textContent,
        code2: $('dev-code-2').textContent,
        name: $('device-name').textContent,
        alias: $('input-alias').value,
        version: $('version-text').textContent,
        about: $('about-version').textContent,
        os: $('dev-os').textContent,
        email: $('dev-email').textContent,
        server: $('dev-server').textContent,
        autostart: $('toggle-autostart').checked,
      };
    });
  const renders = [
    ['unbound and offline', { bound: false, session_state: 'offline', status: '已退出登录', email: '' },
      { mask: true, account: '未登录', dot: 'dot offline', status: '未连接', tip: '已退出登录' }],
    ['online after a session: the key decides', { status: 'online — 会话已结束，等待新的连接' },
      { mask: false, account: 'ann@example.com', dot: 'dot online', status: '在线 · 待连接',
        tip: 'online — 会话已结束，等待新的连接', code: '123 456 789', code2: '123 456 789', name: '设备名：书房',
        alias: '书房', version: 'v1.13.0', about: 'v1.13.0', os: 'Linux 6.1.0', email: 'ann@example.com',
        server: 'https://rd.example.com', autostart: false }],
    ['in a session', { session_state: 'busy', status: 'session — 正在被远程控制' },
      { dot: 'dot busy', status: '会话中' }],
    ['connecting', { session_state: 'connecting', status: 'connecting — 正在连接服务端' },
      { dot: 'dot busy', status: '连接中' }],
    ['no key while bound counts as online', { session_state: '', status: 'session — 共享中' },
      { dot: 'dot online', status: '在线 · 待连接' }],
    ['no key while unbound counts as offline', { bound: false, session_state: '', status: 'online' },
      { mask: true, dot: 'dot offline', status: '未连接', account: '未登录' }],
    ['another key: the text decides (reconnecting)', { session_state: 'paused', status: '正在重连服务端' },
      { dot: 'dot offline', status: '连接中' }],
    ['another key: the text decides (sharing)', { session_state: 'paused', status: '屏幕共享中' },
      { status: '会话中' }],
    ['another key: the text decides (session)', { session_state: 'paused', status: 'session' },
      { status: '会话中' }],
    ['another key and no status', { session_state: 'paused', status: '' },
      { status: '在线 · 待连接', tip: '离线' }],
    ['bound without an e-mail, ten digits', { email: '', device_code: '1234567890' },
      { account: '已登录', code: '123 456 789 0', email: '—' }],
    ['empty fields', { device_code: '', device_name: '', version: '', os: '', server: '', autostart: true },
      { code: '——— ——— ———', code2: '——— ——— ———', name: '设备名：—', alias: '', version: 'v—', about: 'v—',
        os: '—', server: '—', autostart: true }],
    ['markup in fields stays text', { device_name: '<b>x</b>', email: '<i>a</i>@example.com' },
      { name: '设备名：<b>x</b>', account: '<i>a</i>@example.com', alias: '<b>x</b>' }],
  ];
  for (const [name, over, want] of renders) {
    await emit('state', state(over));
    const got = await snapshot();
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${name}: ${k}`);
  }
  assert.equal(await page.locator('#device-name *, #account-line *').count(), 0);
  step(`${renders.length} states render as they should`);

  // ---- views ----
  const views = [
    ['devices', '我的设备', '本机绑定信息与设备说明'],
    ['settings', '设置', '启动项、诊断与客户端信息'],
    ['remote', '远程协助', '把本机设备码和密码发给对方，或输入对方设备码发起连接'],
  ];
  for (const [view, title, sub] of views) {
    await nav(view);
    assert.equal(await textOf('#view-title'), title);
    assert.equal(await textOf('#view-sub'), sub);
    for (const v of ['remote', 'devices', 'settings'])
      assert.equal(await page.locator(`#view-${v}`).isVisible(), v === view, `${view}: view-${v}`);
    assert.equal(await page.getAttribute(`.nav-item[data-view="${view}"]`, 'class'), 'nav-item active');
  }
  step('navigation shows one view with its title');

  // ---- the password ----
  await emit('state', state({ temp_password: '' }));
  assert.equal(await textOf('#temp-pass'), '••••••••');
  await page.click('#btn-toggle-pass');
  assert.equal(await textOf('#temp-pass'), '—');
  await emit('state', state({ temp_password: 'k3x9q2' }));
  assert.equal(await textOf('#temp-pass'), 'k3x9q2');
  await page.click('#btn-toggle-pass');
  assert.equal(await textOf('#temp-pass'), '••••••••');
  await page.click('#btn-toggle-pass');
  step('the eye button shows the password, or — without one');

  // Two refreshes at once, the older answering last: the newer password stays.
  await prog('Test.State', state({ temp_password: 'NEWER' })); // what a poll would see meanwhile
  await script('RefreshPassword', { result: 'OLDER', delay: 400 }, { result: 'NEWER', delay: 20 });
  await page.click('#btn-refresh-pass');
  await callsOf('RefreshPassword');
  await page.click('#btn-refresh-pass');
  await toastIs('已刷新临时密码，旧密码立即失效');
  await waitText('#temp-pass', 'NEWER');
  for (let i = 0; !frames.some((f) => f.includes('"OLDER"')); ++i) {
    assert.ok(i < 250, 'the older answer never came');
    await new Promise((r) => setTimeout(r, 20));
  }
  await page.evaluate(() => new Promise((r) => setTimeout(() => setTimeout(r, 0), 0)));
  assert.equal(await textOf('#temp-pass'), 'NEWER');
  await callsOf('RefreshPassword');
  step('an older password answering late does not replace the newer one');

  // ---- sessions ----
  const rowsOf = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#session-list .session')].map((r) => ({
        id: r.dataset.id,
        avatar: r.querySelector('.avatar').textContent,
        title: r.querySelector('.session-alias').textContent,
        rec: !r.querySelector('.rec').hidden,
        meta: r.querySelector('.session-meta').textContent,
        buttons: [...r.querySelectorAll('button')].map((b) => b.textContent),
      })),
    );
  const evil = '<img src=x onerror="document.title=\'hit\'">';
  const twoSessions = [
    { id: 's10', code: '111222333', alias: evil, state: '已连接', duration: '75:00', privacy: false, recording: true,
      vdScreens: 2, vdTotal: 3, os: 'windows' },
    { id: 's2', code: '444555666', alias: '客厅电脑', state: '', duration: '', privacy: true, recording: false,
      vdScreens: 0, vdTotal: 1, os: 'linux' },
  ];
  await emit('session', twoSessions);
  assert.deepEqual(await rowsOf(), [
    { id: 's2', avatar: '客', title: '客厅电脑', rec: false, meta: '444555666 · 已连接 · 00:00',
      buttons: ['发文件', '录制', '加虚拟屏', '减虚拟屏', '关闭隐私屏', '切到窗口', '断开'] },
    { id: 's10', avatar: '<', title: evil, rec: true, meta: '111222333 · 已连接 · 75:00',
      buttons: ['发文件', '停止录制', '加虚拟屏', '减虚拟屏 (2)', '隐私屏', '切到窗口', '断开'] },
  ]);
  assert.equal(await textOf('#session-count'), '2 个');
  assert.equal(await page.locator('#session-list .rec:visible').count(), 1);
  assert.equal(await textOf('#session-list .session[data-id="s10"] .rec'), '● 录制中');
  assert.equal(await page.locator('#session-list img').count(), 0);
  assert.notEqual(await page.title(), 'hit');
  await shot('sessions');
  // The next second's list keeps the rows (and the button under the pointer).
  await page.evaluate(() => {
    document.querySelector('#session-list .session[data-id="s10"]').dataset.kept = '1';
  });
  await emit('session', [{ ...twoSessions[0], duration: '75:01' }, twoSessions[1]]);
  assert.equal(await page.getAttribute('#session-list .session[data-id="s10"]', 'data-kept'), '1');
  assert.equal(await textOf('#session-list .session[data-id="s10"] .session-meta'), '111222333 · 已连接 · 75:01');
  step('session rows: ordered by number, recording shown in its row only, markup stays text');

  const row = (id) => page.locator(`#session-list .session[data-id="${id}"]`);
  const actions = [
    ['s10', '停止录制', 'ToggleRecord', ['s10', false]],
    ['s2', '录制', 'ToggleRecord', ['s2', true]],
    ['s2', '关闭隐私屏', 'TogglePrivacy', ['s2', false]],
    ['s10', '隐私屏', 'TogglePrivacy', ['s10', true]],
    ['s10', '加虚拟屏', 'VirtualDisplay', ['s10', true]],
    ['s10', '减虚拟屏 (2)', 'VirtualDisplay', ['s10', false]],
    ['s2', '切到窗口', 'FocusSession', ['s2']],
    ['s2', '断开', 'CloseSession', ['s2']],
  ];
  for (const [id, label, op, args] of actions) {
    await row(id).getByRole('button', { name: label, exact: true }).click();
    assert.deepEqual((await callsOf(op))[0], args, `${id} ${label}`);
  }
  for (const [id, folder] of [['s10', '下载\\Orbivane'], ['s2', '下载/Orbivane']]) {
    await script('SendFile', { result: '报告.pdf' });
    await row(id).getByRole('button', { name: '发文件', exact: true }).click();
    await toastIs(`正在发送 报告.pdf，对方会存到「${folder}」`);
    assert.deepEqual((await callsOf('SendFile'))[0], [id]);
  }
  await script('TogglePrivacy', { error: '会话还在建立中，请稍后再试' });
  await row('s10').getByRole('button', { name: '隐私屏', exact: true }).click();
  await toastIs('会话还在建立中，请稍后再试');
  await callsOf('TogglePrivacy');
  step('session buttons call their operations with the row\'s id');

  await emit('session', [{ id: 's1', code: '987654321', alias: '', state: '连接中', duration: '00:00' }]);
  assert.deepEqual(
    (await rowsOf()).map((r) => [r.avatar, r.title, r.meta]),
    [['远', '远程桌面', '987654321 · 连接中 · 00:00']],
  );
  await emit('session', []);
  assert.equal(await textOf('#session-list'), '暂无进行中的会话');
  assert.equal(await textOf('#session-count'), '0 个');
  step('a row without a name, and the empty list');

  // ---- connecting ----
  const code = page.locator('#input-code');
  await code.pressSequentially('12a-3 45b6789012345');
  assert.equal(await code.inputValue(), '12345678901');
  await code.fill('123-456 789');
  assert.equal(await code.inputValue(), '123456789');
  await code.fill('abc');
  assert.equal(await code.inputValue(), '');
  assert.equal(await code.getAttribute('maxlength'), '11');
  step('the code field keeps digits only, 11 at most');

  await page.fill('#input-pass', 'pw-1');
  await page.click('#btn-connect');
  await toastIs('请填写对方设备码和密码');
  await noCallOf('Connect');
  await code.fill('123456789');
  await script('Connect', { error: '连接服务端失败' }, { result: 's3', delay: 300 });
  await page.click('#btn-connect');
  await toastIs('连接服务端失败');
  assert.equal(await page.inputValue('#input-pass'), 'pw-1');
  await callsOf('Connect');
  await page.click('#btn-connect');
  assert.equal(await page.locator('#btn-connect').isDisabled(), true);
  await toastIs('正在建立连接，请稍候…');
  assert.equal(await page.inputValue('#input-pass'), '');
  assert.equal(await page.locator('#btn-connect').isDisabled(), false);
  assert.deepEqual((await callsOf('Connect'))[0], ['123456789', 'pw-1']);
  step('connect: checks its fields, shows a failure, clears the password on success');

  // ---- the calling rule ----
  const rule = [
    ['#btn-copy-code', 'CopyDeviceCode', { error: '剪贴板不可用' }, '剪贴板不可用'],
    ['#btn-copy-code', 'CopyDeviceCode', { result: true }, '设备码已复制'],
    ['#btn-copy-all', 'CopyDeviceInfo', { error: '未知操作: CopyDeviceInfo' }, '未知操作: CopyDeviceInfo'],
    ['#btn-copy-all', 'CopyDeviceInfo', { result: true }, '设备码和密码已复制'],
  ];
  for (const [button, op, answer, toast] of rule) {
    await script(op, answer);
    await page.click(button);
    await toastIs(toast);
    await callsOf(op);
  }
  await page.evaluate(() => {
    window.savedBridge = window.orbivane;
    window.orbivane = undefined;
  });
  await page.click('#btn-copy-code');
  await toastIs('客户端接口未就绪');
  await page.evaluate(() => {
    window.orbivane = window.savedBridge;
  });
  await noCallOf('CopyDeviceCode');
  await emit('toast', '对方说：<b>你好</b>');
  await toastIs('对方说：<b>你好</b>');
  assert.equal(await page.locator('#toast *').count(), 0);
  step('failures show their text as a toast; a missing bridge says so; pushed toasts show');

  // ---- the device's name ----
  await nav('devices');
  await emit('state', state({ device_name: '书房' }));
  assert.equal(await page.inputValue('#input-alias'), '书房');
  await page.fill('#input-alias', '新名字'); // focused
  await emit('state', state({ device_name: '别处改的' }));
  assert.equal(await page.inputValue('#input-alias'), '新名字');
  await page.evaluate(() => document.activeElement.blur());
  await emit('state', state({ device_name: '别处改的' }));
  assert.equal(await page.inputValue('#input-alias'), '新名字', 'an edit left unsaved is kept');
  await script('SetAlias', { result: state({ device_name: '新名字' }), keep: true });
  await page.click('#btn-save-alias');
  await toastIs('设备名已更新');
  assert.deepEqual((await callsOf('SetAlias'))[0], ['新名字']);
  await emit('state', state({ device_name: '服务端的名字' }));
  assert.equal(await page.inputValue('#input-alias'), '服务端的名字');
  await page.fill('#input-alias', '   ');
  await page.click('#btn-save-alias');
  await toastIs('设备名不能为空');
  await noCallOf('SetAlias');
  await page.fill('#input-alias', '服务端的名字');
  step('the name field is not overwritten while edited; saving renders the answer');

  // ---- settings ----
  await nav('settings');
  await emit('state', state({ autostart: false }));
  await prog('Test.State', state({ autostart: true }));
  await script('ToggleAutostart', { result: true }, { error: '写入开机启动项失败' });
  await page.click('#toggle-autostart');
  await toastIs('已开启开机自启');
  assert.equal(await page.isChecked('#toggle-autostart'), true);
  await page.click('#toggle-autostart');
  await toastIs('写入开机启动项失败');
  assert.equal(await page.isChecked('#toggle-autostart'), true, 'the switch goes back');
  await callsOf('ToggleAutostart', 2);
  step('the autostart switch follows the answer, or goes back on a failure');

  const diags = [
    [{ result: { text: '服务端：正常\n本机：正常\n', error: '检查中断：连接超时' }, delay: 200 },
      '服务端：正常\n本机：正常\n检查中断：连接超时'],
    [{ result: { text: '全部正常\n', error: '' } }, '全部正常'],
    [{ result: '全部正常（旧格式）' }, '全部正常（旧格式）'],
    [{ error: '体检出错' }, '体检失败'],
  ];
  for (const [answer, want] of diags) {
    await script('RunDiag', answer);
    await page.click('#btn-diag');
    if (answer.delay) assert.equal(await textOf('#diag-output'), '正在体检，请稍候…');
    await waitText('#diag-output', want);
    assert.equal(await page.locator('#diag-output').isVisible(), true);
    await callsOf('RunDiag');
  }
  await toastIs('体检出错');
  step('diagnostics: the report, and what stopped it');

  await script('OpenLogs', { result: true });
  await page.click('#btn-logs');
  await toastIs('已打开日志目录');
  await script('OpenWebsite', { result: true });
  await page.click('#btn-download');
  await callsOf('OpenWebsite');

  const dialogs = [];
  // Resolves once the next dialog was shown and answered.
  const answerDialog = (accept) =>
    page.waitForEvent('dialog').then(async (d) => {
      dialogs.push([d.type(), d.message()]);
      await (accept ? d.accept() : d.dismiss());
    });
  await script('CheckUpdate', { result: { has_update: false, latest: '1.13.0', url: '', notes: '' } });
  await page.click('#btn-check-update');
  await toastIs('已是最新版本');
  await script('CheckUpdate', { result: { has_update: true, latest: '1.14.0', url: '', notes: '' } });
  await page.click('#btn-check-update');
  await toastIs('发现新版本 1.14.0，服务端暂未提供下载地址');
  const offer = { result: { has_update: true, latest: '1.14.0', url: 'https://rd.example.com/dl', notes: '' } };
  await script('CheckUpdate', offer, offer);
  let answered = answerDialog(false);
  await page.click('#btn-check-update');
  await answered;
  await callsOf('CheckUpdate', 3);
  assert.deepEqual(dialogs, [['confirm', '发现新版本 1.14.0，下载完成后会自动重启客户端，现在更新？']]);
  await noCallOf('ApplyUpdate');
  await script('ApplyUpdate', { result: '已开始下载 1.14.0' });
  answered = answerDialog(true);
  await page.click('#btn-check-update');
  await answered;
  await toastIs('已开始下载 1.14.0');
  await callsOf('ApplyUpdate');
  await callsOf('CheckUpdate');
  step('update: up to date, no address, declined, accepted');

  // ---- logging out ----
  dialogs.length = 0;
  answered = answerDialog(false);
  await page.click('#btn-logout');
  await answered;
  await noCallOf('Logout');
  await prog('Test.State', state({ bound: false, email: '', device_code: '', temp_password: '',
    status: '已退出登录', session_state: 'offline' }));
  await script('Logout', { result: true });
  answered = answerDialog(true);
  const reloaded = page.waitForEvent('load');
  // The page's 4 s poll may already show the login mask over the button (the state says
  // logged out): click the button itself rather than the point where it is.
  await page.$eval('#btn-logout', (b) => b.click());
  await answered;
  await reloaded;
  assert.deepEqual(dialogs.map((d) => d[1]), Array(2).fill('将清除本机登录态与设备令牌，需要重新登录。确定继续？'));
  await page.waitForSelector('html[data-ready="1"]', { timeout: 10000 });
  assert.equal(await page.locator('#login-mask').isVisible(), true);
  assert.equal(await textOf('#status-text'), '未连接');
  await callsOf('Logout');
  step('logout asks first, then reloads to the login mask');

  // ---- logging in ----
  await page.click('#btn-login');
  assert.equal(await textOf('#login-error'), '请填写邮箱和密码');
  assert.equal(await page.locator('#login-error').isVisible(), true);
  await noCallOf('Login');
  await page.fill('#login-server', '  http://127.0.0.1:9/  ');
  await page.fill('#login-email', ' ann@example.com ');
  await page.fill('#login-pass', 'secret');
  await script('Login', { error: '登录失败：邮箱或密码不正确' }, { error: '<b>粗体</b>' });
  await page.click('#btn-login');
  await waitText('#login-error', '登录失败：邮箱或密码不正确');
  assert.equal(await textOf('#btn-login'), '登录并绑定本机');
  assert.deepEqual((await callsOf('Login'))[0], ['http://127.0.0.1:9/', 'ann@example.com', 'secret']);
  await page.press('#login-pass', 'Enter');
  await waitText('#login-error', '<b>粗体</b>');
  assert.equal(await page.locator('#login-error *').count(), 0);
  await callsOf('Login');
  await shot('login-error');

  await script('Login', { result: state(), keep: true, delay: 250 });
  await page.click('#btn-login');
  assert.equal(await page.locator('#login-error').isVisible(), false);
  await page.waitForFunction(() => {
    const b = document.getElementById('btn-login');
    return b.disabled && b.textContent === '登录中…';
  });
  await toastIs('登录成功，本机已绑定');
  assert.equal(await page.locator('#login-mask').isVisible(), false);
  assert.equal(await textOf('#account-line'), 'ann@example.com');
  assert.equal(await textOf('#btn-login'), '登录并绑定本机');
  assert.equal(await page.locator('#btn-login').isDisabled(), false);
  await callsOf('Login');
  await shot('main');
  step('login: checks its fields, shows failures as text, renders the state on success');

  assert.deepEqual(problems, []);
  assert.deepEqual(elsewhere, []);
  step('no errors on the console, no request elsewhere');
} finally {
  await browser.close();
}
