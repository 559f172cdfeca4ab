// The management page: log in with the account, list its devices, unbind one.
// Everything the server or a device sent is put on the page as text, never as HTML.
'use strict';

(() => {
  // Only in memory: a reload means logging in again, and no cookie means no
  // request that another site could make in the account's name.
  let token = '';
  let email = '';

  const $ = (id) => document.getElementById(id);

  class ApiError extends Error {
    constructor(status, code, message) {
      super(message);
      this.status = status;
      this.code = code;
    }
  }

  // One request to the server's REST API. Error answers become ApiError with the
  // server's message (or the body, or the status when there is neither).
  async function api(method, path, body) {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = 'Bearer ' + token;
    let res;
    try {
      res = await fetch(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: 'omit',
        cache: 'no-store',
      });
    } catch (e) {
      throw new ApiError(0, '', '连不上服务端：' + e.message);
    }
    const text = await res.text();
    if (res.ok) {
      if (!text) return null;
      try {
        return JSON.parse(text);
      } catch (e) {
        throw new ApiError(res.status, '', '服务端返回的不是预期 JSON');
      }
    }
    let code = '';
    let message = '';
    try {
      const v = JSON.parse(text);
      if (v && typeof v.code === 'string') code = v.code;
      if (v && typeof v.message === 'string') message = v.message;
    } catch (e) {
      // not JSON: the body itself is the message
    }
    if (!message) message = text.trim() || `HTTP ${res.status}`;
    throw new ApiError(res.status, code, message);
  }

  function show(view) {
    $('login-view').hidden = view !== 'login';
    $('devices-view').hidden = view !== 'devices';
    $('account').hidden = view !== 'devices';
  }

  function say(id, text) {
    $(id).textContent = text;
  }

  function logout(why) {
    token = '';
    email = '';
    $('password').value = '';
    $('devices').tBodies[0].replaceChildren();
    say('devices-status', '');
    say('devices-error', '');
    say('login-error', why || '');
    show('login');
    $('email').focus();
  }

  // An expired or revoked login sends the user back to the form.
  function failed(id, err) {
    if (err instanceof ApiError && err.status === 401) {
      logout('登录已失效，请重新登录');
      return;
    }
    say(id, err.message);
  }

  function groupedCode(code) {
    return /^\d{9}$/.test(code) ? code.replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3') : code;
  }

  function when(stamp) {
    const t = new Date(stamp);
    if (!stamp || Number.isNaN(t.getTime()) || t.getTime() <= 0) return '—';
    const pad = (n) => String(n).padStart(2, '0');
    return `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())} ${pad(t.getHours())}:${pad(t.getMinutes())}`;
  }

  function cell(text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }

  function row(device) {
    const tr = document.createElement('tr');
    tr.dataset.id = String(device.id);
    const alias = typeof device.alias === 'string' ? device.alias : '';
    tr.append(
      cell(alias, 'alias'),
      cell(groupedCode(String(device.device_code || '')), 'code'),
      cell(String(device.os || '')),
      cell(device.online ? '在线' : '离线', device.online ? 'online' : 'offline'),
      cell(device.online ? '现在' : when(device.last_seen)),
    );
    const td = document.createElement('td');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'danger';
    button.textContent = '解绑';
    button.addEventListener('click', () => unbind(device.id, alias, button));
    td.append(button);
    tr.append(td);
    return tr;
  }

  async function loadDevices() {
    say('devices-error', '');
    try {
      const answer = await api('GET', '/api/v1/devices');
      const devices = answer && Array.isArray(answer.devices) ? answer.devices : [];
      $('devices').tBodies[0].replaceChildren(...devices.map(row));
      $('devices').hidden = devices.length === 0;
      $('no-devices').hidden = devices.length !== 0;
    } catch (err) {
      failed('devices-error', err);
    }
  }

  async function unbind(id, alias, button) {
    if (!window.confirm(`确定解绑设备“${alias}”吗？它会立即断开，需要重新登录才能再用。`)) return;
    button.disabled = true;
    say('devices-status', '');
    say('devices-error', '');
    try {
      await api('DELETE', `/api/v1/devices/${encodeURIComponent(id)}`);
      say('devices-status', `已解绑“${alias}”`);
    } catch (err) {
      button.disabled = false;
      failed('devices-error', err);
      return;
    }
    await loadDevices();
  }

  async function login(event) {
    event.preventDefault();
    const address = $('email').value.trim();
    const password = $('password').value;
    if (!address || !password) {
      say('login-error', '邮箱和密码不能为空');
      return;
    }
    say('login-error', '');
    $('login-button').disabled = true;
    try {
      const auth = await api('POST', '/api/v1/auth/login', { email: address, password });
      if (!auth || typeof auth.access_token !== 'string' || !auth.access_token) {
        throw new ApiError(0, '', '服务端返回的不是预期 JSON');
      }
      token = auth.access_token;
      email = auth.user && typeof auth.user.email === 'string' ? auth.user.email : address;
      $('password').value = '';
      say('who', email);
      show('devices');
      await loadDevices();
    } catch (err) {
      say('login-error', err.message);
    } finally {
      $('login-button').disabled = false;
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('login-form').addEventListener('submit', login);
    $('logout').addEventListener('click', () => logout(''));
    $('refresh').addEventListener('click', () => {
      say('devices-status', '');
      loadDevices();
    });
    show('login');
  });
})();
