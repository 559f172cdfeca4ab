// The page: renders what the program sends and calls its operations. Everything the
// program or a server supplies is put in as text, never as markup.
(() => {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const DOTS = "••••••••";
  const NO_CODE = "——— ——— ———";
  const VIEWS = {
    remote: ["远程协助", "把本机设备码和密码发给对方，或输入对方设备码发起连接"],
    devices: ["我的设备", "本机绑定信息与设备说明"],
    settings: ["设置", "启动项、诊断与客户端信息"],
  };

  let current = null; // the last State rendered
  let sessions = [];
  let showPass = false;
  let aliasRendered = ""; // what the last render put into input-alias
  let autostartBusy = false;
  let passAsked = 0; // RefreshPassword clicks so far
  let passShown = 0; // the newest click whose password is shown
  let ready = false;
  let toastTimer = 0;

  function failureText(e, fallback) {
    if (typeof e === "string" && e) return e;
    if (e && typeof e.message === "string" && e.message) return e.message;
    return fallback;
  }

  function toast(text, ms = 2200) {
    const el = $("toast");
    el.textContent = String(text);
    el.classList.add("show");
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => el.classList.remove("show"), ms);
  }

  function api() {
    const o = window.orbivane;
    return o && typeof o.call === "function" ? o : null;
  }

  // Every control but the login button calls through here: a failure is shown as a
  // toast and gives undefined.
  async function call(op, ...args) {
    const o = api();
    if (!o) {
      toast("客户端接口未就绪");
      return undefined;
    }
    try {
      return await o.call(op, ...args);
    } catch (e) {
      toast(failureText(e, "操作失败"));
      return undefined;
    }
  }

  // "123456789" → "123 456 789"; a tenth digit stands alone at the end.
  function formatCode(code) {
    const s = code == null ? "" : String(code);
    return s ? s.replace(/(\d{3})(?=\d)/g, "$1 ") : NO_CODE;
  }

  function dotClass(key) {
    if (key === "online") return "online";
    if (key === "connecting" || key === "busy") return "busy";
    return "offline";
  }

  // The key decides where it can: an agent that is online again after a session
  // still says so in its status text.
  function statusText(status, key) {
    switch (key) {
      case "offline":
        return "未连接";
      case "busy":
        return "会话中";
      case "connecting":
        return "连接中";
      case "online":
        return "在线 · 待连接";
    }
    if (/session|会话|共享/.test(status)) return "会话中";
    if (/connecting|连接中|重连/.test(status)) return "连接中";
    return "在线 · 待连接";
  }

  function setText(id, text) {
    $(id).textContent = text;
  }

  function renderPass() {
    setText("temp-pass", showPass ? (current && current.temp_password) || "—" : DOTS);
  }

  function render(s, { forceAlias = false } = {}) {
    if (!s || typeof s !== "object") return;
    current = s;
    $("login-mask").hidden = s.bound === true;

    const code = formatCode(s.device_code);
    setText("device-code", code);
    setText("dev-code-2", code);
    setText("device-name", "设备名：" + (s.device_name || "—"));
    renderPass();

    // Not while the user edits the name: a poll would throw the edit away.
    const alias = $("input-alias");
    const name = s.device_name ? String(s.device_name) : "";
    if (forceAlias || (document.activeElement !== alias && alias.value === aliasRendered)) {
      alias.value = name;
      aliasRendered = name;
    }

    setText("dev-os", s.os || "—");
    setText("dev-email", s.email || "—");
    setText("dev-server", s.server || "—");
    setText("dev-version", s.version || "—");
    const version = "v" + (s.version || "—");
    setText("version-text", version);
    setText("about-version", version);
    setText("account-line", s.bound ? s.email || "已登录" : "未登录");

    const status = s.status ? String(s.status) : "离线";
    const key = s.session_state || (s.bound ? "online" : "offline");
    const text = $("status-text");
    text.textContent = statusText(status, key);
    text.title = status;
    $("status-dot").className = "dot " + dotClass(key);

    if (!autostartBusy) $("toggle-autostart").checked = s.autostart === true;

    sessions = Array.isArray(s.sessions) ? s.sessions : [];
    renderSessions();

    if (!ready) {
      ready = true;
      markReady();
    }
  }

  function markReady() {
    document.documentElement.dataset.ready = "1";
    try {
      performance.mark("orbivane-ready");
    } catch {
      // marks are a nicety
    }
    const o = window.orbivane;
    if (o && typeof o.mark === "function") o.mark("ready");
  }

  // ---- sessions ----

  function sessionNumber(id) {
    const m = /\d+/.exec(String(id));
    return m ? Number(m[0]) : Infinity;
  }

  function byId(a, b) {
    return sessionNumber(a.id) - sessionNumber(b.id) || String(a.id).localeCompare(String(b.id));
  }

  const rows = new Map(); // session id → its row, kept while the session is listed

  function actionButton(row, label, act, danger) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = danger ? "btn btn-small btn-danger" : "btn btn-small btn-secondary";
    b.dataset.act = act;
    b.textContent = label;
    b.addEventListener("click", () => sessionAction(row, act));
    return b;
  }

  function makeRow() {
    const row = document.createElement("div");
    row.className = "session";
    const avatar = document.createElement("div");
    avatar.className = "avatar";
    const main = document.createElement("div");
    main.className = "session-main";
    const title = document.createElement("div");
    title.className = "session-title";
    const alias = document.createElement("span");
    alias.className = "session-alias";
    const rec = document.createElement("span");
    rec.className = "rec";
    rec.textContent = "● 录制中";
    title.append(alias, rec);
    const meta = document.createElement("div");
    meta.className = "session-meta";
    main.append(title, meta);
    const actions = document.createElement("div");
    actions.className = "session-actions";
    actions.append(
      actionButton(row, "发文件", "file"),
      actionButton(row, "录制", "record"),
      actionButton(row, "加虚拟屏", "vd-add"),
      actionButton(row, "减虚拟屏", "vd-remove"),
      actionButton(row, "隐私屏", "privacy"),
      actionButton(row, "切到窗口", "focus"),
      actionButton(row, "断开", "close", true),
    );
    row.append(avatar, main, actions);
    return row;
  }

  function fillRow(row, s) {
    const alias = s.alias ? String(s.alias) : "";
    const recording = s.recording === true;
    const privacy = s.privacy === true;
    row.dataset.id = String(s.id);
    row.dataset.os = s.os ? String(s.os) : "";
    row.dataset.recording = recording ? "1" : "";
    row.dataset.privacy = privacy ? "1" : "";
    row.querySelector(".avatar").textContent = alias ? Array.from(alias)[0] : "远";
    row.querySelector(".session-alias").textContent = alias || "远程桌面";
    row.querySelector(".rec").hidden = !recording;
    row.querySelector(".session-meta").textContent =
      `${s.code == null ? "" : s.code} · ${s.state || "已连接"} · ${s.duration || "00:00"}`;
    const screens = Number(s.vdScreens) || 0;
    const label = (act, text) => {
      row.querySelector(`[data-act="${act}"]`).textContent = text;
    };
    label("record", recording ? "停止录制" : "录制");
    label("vd-remove", screens !== 0 ? `减虚拟屏 (${screens})` : "减虚拟屏");
    label("privacy", privacy ? "关闭隐私屏" : "隐私屏");
  }

  function renderSessions() {
    const list = $("session-list");
    const items = sessions.filter((s) => s && typeof s === "object" && s.id != null).sort(byId);
    setText("session-count", items.length + " 个");
    if (items.length === 0) {
      rows.clear();
      const empty = document.createElement("div");
      empty.className = "empty";
      empty.textContent = "暂无进行中的会话";
      list.replaceChildren(empty);
      return;
    }
    // Rows are kept across updates (every second while a session runs), so a button
    // under the pointer stays the same element.
    const seen = new Set();
    const ordered = items.map((s) => {
      const id = String(s.id);
      seen.add(id);
      let row = rows.get(id);
      if (!row) {
        row = makeRow();
        rows.set(id, row);
      }
      fillRow(row, s);
      return row;
    });
    for (const id of [...rows.keys()]) if (!seen.has(id)) rows.delete(id);
    list.replaceChildren(...ordered);
  }

  async function sessionAction(row, act) {
    const id = row.dataset.id;
    const recording = row.dataset.recording === "1";
    const privacy = row.dataset.privacy === "1";
    switch (act) {
      case "file": {
        const name = await call("SendFile", id);
        if (name) {
          const folder = row.dataset.os === "windows" ? "下载\\Orbivane" : "下载/Orbivane";
          toast(`正在发送 ${name}，对方会存到「${folder}」`, 3600);
        }
        return;
      }
      case "record":
        return call("ToggleRecord", id, !recording);
      case "vd-add":
        return call("VirtualDisplay", id, true);
      case "vd-remove":
        return call("VirtualDisplay", id, false);
      case "privacy":
        return call("TogglePrivacy", id, !privacy);
      case "focus":
        return call("FocusSession", id);
      case "close":
        return call("CloseSession", id);
    }
  }

  // ---- controls ----

  function showView(view) {
    if (!VIEWS[view]) return;
    for (const b of document.querySelectorAll(".nav-item")) b.classList.toggle("active", b.dataset.view === view);
    for (const v of Object.keys(VIEWS)) $("view-" + v).hidden = v !== view;
    setText("view-title", VIEWS[view][0]);
    setText("view-sub", VIEWS[view][1]);
  }

  function diagText(r) {
    if (typeof r === "string") return r || "体检失败";
    if (!r || typeof r !== "object") return "体检失败";
    // A report cut short by an error: what was found, then why it stopped.
    const text = typeof r.text === "string" ? r.text.replace(/\n+$/, "") : "";
    const error = typeof r.error === "string" ? r.error : "";
    const all = [text, error].filter(Boolean).join("\n");
    return all || "体检失败";
  }

  async function login() {
    const btn = $("btn-login");
    const err = $("login-error");
    const server = $("login-server").value.trim();
    const email = $("login-email").value.trim();
    const pass = $("login-pass").value;
    err.hidden = true;
    if (!email || !pass) {
      err.textContent = "请填写邮箱和密码";
      err.hidden = false;
      return;
    }
    const o = api();
    if (!o) {
      err.textContent = "客户端接口未就绪";
      err.hidden = false;
      return;
    }
    btn.disabled = true;
    btn.textContent = "登录中…";
    try {
      const s = await o.call("Login", server, email, pass);
      render(s);
      toast("登录成功，本机已绑定");
    } catch (e) {
      err.textContent = failureText(e, "登录失败");
      err.hidden = false;
    } finally {
      btn.disabled = false;
      btn.textContent = "登录并绑定本机";
    }
  }

  function bindControls() {
    for (const b of document.querySelectorAll(".nav-item")) b.addEventListener("click", () => showView(b.dataset.view));

    $("btn-copy-code").addEventListener("click", async () => {
      if ((await call("CopyDeviceCode")) === true) toast("设备码已复制");
    });
    $("btn-copy-all").addEventListener("click", async () => {
      if ((await call("CopyDeviceInfo")) === true) toast("设备码和密码已复制");
    });
    $("btn-toggle-pass").addEventListener("click", () => {
      showPass = !showPass;
      renderPass();
    });
    $("btn-refresh-pass").addEventListener("click", async () => {
      const mine = ++passAsked;
      const pass = await call("RefreshPassword");
      // Each refresh voids the one before: an older answer coming in late is stale.
      if (typeof pass !== "string" || !pass || mine < passShown) return;
      passShown = mine;
      if (current) current.temp_password = pass;
      else current = { temp_password: pass };
      renderPass();
      toast("已刷新临时密码，旧密码立即失效");
    });

    const code = $("input-code");
    code.addEventListener("input", () => {
      const digits = code.value.replace(/\D/g, "").slice(0, 11);
      if (digits !== code.value) code.value = digits;
    });
    $("btn-connect").addEventListener("click", async () => {
      const btn = $("btn-connect");
      const c = code.value.trim();
      const pass = $("input-pass").value;
      if (!c || !pass) {
        toast("请填写对方设备码和密码");
        return;
      }
      btn.disabled = true;
      let id;
      try {
        id = await call("Connect", c, pass);
      } finally {
        btn.disabled = false;
      }
      if (id) {
        $("input-pass").value = "";
        toast("正在建立连接，请稍候…");
      }
    });

    $("btn-save-alias").addEventListener("click", async () => {
      const name = $("input-alias").value.trim();
      if (!name) {
        toast("设备名不能为空");
        return;
      }
      const s = await call("SetAlias", name);
      if (s && typeof s === "object") {
        render(s, { forceAlias: true });
        toast("设备名已更新");
      }
    });

    const autostart = $("toggle-autostart");
    autostart.addEventListener("change", async () => {
      const before = !autostart.checked;
      autostartBusy = true;
      const on = await call("ToggleAutostart");
      autostartBusy = false;
      if (typeof on === "boolean") {
        autostart.checked = on;
        if (current) current.autostart = on;
        toast(on ? "已开启开机自启" : "已关闭开机自启");
      } else {
        autostart.checked = before;
      }
    });

    $("btn-diag").addEventListener("click", async () => {
      const out = $("diag-output");
      out.hidden = false;
      out.textContent = "正在体检，请稍候…";
      out.textContent = diagText(await call("RunDiag"));
    });
    $("btn-logs").addEventListener("click", async () => {
      if ((await call("OpenLogs")) === true) toast("已打开日志目录");
    });
    $("btn-check-update").addEventListener("click", async () => {
      const info = await call("CheckUpdate");
      if (!info || typeof info !== "object") return;
      if (!info.has_update) {
        toast("已是最新版本");
        return;
      }
      if (!info.url) {
        toast(`发现新版本 ${info.latest}，服务端暂未提供下载地址`, 4000);
        return;
      }
      if (!confirm(`发现新版本 ${info.latest}，下载完成后会自动重启客户端，现在更新？`)) return;
      const text = await call("ApplyUpdate");
      if (text) toast(text, 4000);
    });
    $("btn-logout").addEventListener("click", async () => {
      if (!confirm("将清除本机登录态与设备令牌，需要重新登录。确定继续？")) return;
      if ((await call("Logout")) === true) location.reload();
    });
    $("btn-download").addEventListener("click", () => call("OpenWebsite"));

    $("btn-login").addEventListener("click", login);
    $("login-pass").addEventListener("keydown", (e) => {
      if (e.key === "Enter") $("btn-login").click();
    });
  }

  async function refresh() {
    const s = await call("GetState");
    if (s) render(s);
  }

  function start() {
    bindControls();
    refresh();
    const o = api();
    if (o && typeof o.on === "function") {
      o.on("state", (s) => render(s));
      o.on("session", (list) => {
        sessions = Array.isArray(list) ? list : [];
        if (current) current.sessions = sessions;
        renderSessions();
      });
      o.on("toast", (text) => {
        if (text != null && text !== "") toast(text);
      });
    }
    setInterval(refresh, 4000);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
