// The agent window: polls the agent's state, draws it and turns each click into one API call.
// The page keeps no business state; only the chime choice is stored, in local storage.
(function () {
  'use strict';

  // ---------- fixed tables ----------

  var TYPES = {
    bw: { num: 1, title: 'Black & White', sub: 'For normal B&W prints' },
    color: { num: 2, title: 'Colour', sub: 'For colour prints' },
    duplex: { num: 3, title: 'Double-sided', sub: 'For double-side prints' },
    a3: { num: 4, title: 'A3', sub: 'For A3 size prints' },
    photo: { num: 5, title: 'Photo 4 \u00d7 6', sub: 'For 4\u00d76 photo prints' },
  };

  // The printer states and reasons of the snapshot's printer_states, as the slot cards word them.
  // A ready or printing printer shows nothing.
  var PRINTER_STATE_WORDS = { paused: 'Paused', stopped: 'Stopped', offline: 'Offline' };
  var PRINTER_REASON_WORDS = {
    'out-of-paper': 'Out of paper',
    'paper-jam': 'Paper jam',
    'door-open': 'Door open',
    'toner-low': 'Toner low',
    'toner-empty': 'Out of toner',
    'ink-low': 'Ink low',
    'ink-empty': 'Out of ink',
  };
  var PRINTER_REASONS_MINOR = { 'toner-low': true, 'ink-low': true };
  var TYPE_SHORT = { bw: 'B&W', color: 'Colour', duplex: 'Double-sided', a3: 'A3', photo: 'Photo 4x6' };

  var MODE = {
    waiting: 'Waiting for your approval',
    queued: 'In line - prints next',
    printing: 'Printing now',
    flip: 'Flip the pages',
    done: 'Printed',
    failed: 'Not printed',
    rejected: 'Not printed',
  };

  var STEP_ICON = ['\u{1F4C4}', '\u23F1', '\u{1F5A8}', '\u{1F5D1}', '\u2601', '\u2714'];
  var STEP_SHORT = ['Received', 'Approval', 'Printing', 'Temp file deleted', 'Server file deleted', 'Completed'];

  var STATUS = {
    printed: ['Printed', 'chip'],
    pending: ['Pending', 'chip warn'],
    processing: ['Printing', 'chip blue'],
    awaiting_approval: ['Waiting', 'chip warn'],
    failed: ['Failed', 'chip bad'],
    rejected: ['Rejected', 'chip bad'],
    expired: ['Expired', 'chip grey'],
    awaiting_confirmation: ['Waiting', 'chip grey'],
  };

  var FINISHED = { done: true, failed: true, rejected: true };
  var SHOW_FINISHED_MS = 10000;
  var MAX_WITH_FINISHED = 4;
  var TOAST_MS = 3200;
  var NO_REPLY = 'The agent is not responding.';
  var NO_UPLOAD_URL = "Your shop's upload address is not known yet. Press Sync now and try again.";
  var SOUND_KEY = 'agentSound';

  // ---------- page state ----------

  var token = '';
  var last = null; // last state received
  var work = null; // working copy of the slots
  var dirty = false; // unsaved changes in the working copy or the autostart box
  var copiedRev = -1; // slots_rev the working copy was taken from
  var chimed = new Set(); // approvals the chime has already sounded for
  var firstSeen = new Map(); // job id -> ms when first seen in recent
  var sigOrders = '';
  var sigSlots = '';
  var sigToday = '';
  var firstRender = true;
  var audioCtx = null;
  var toastTimer = 0;
  var caPending = false; // a counter-approval change is on its way
  var stopped = false; // the agent was told to quit

  // ---------- small helpers ----------

  function $(id) {
    return document.getElementById(id);
  }

  function list(v) {
    return Array.isArray(v) ? v : [];
  }

  function text(v) {
    return v === null || v === undefined ? '' : String(v);
  }

  // el('div', {class: 'x', title: 't'}, child, 'text', ...): builds DOM without parsing
  // any outside text as markup.
  function el(tag, attrs) {
    var node = document.createElement(tag);
    if (attrs) {
      for (var k in attrs) {
        if (!Object.prototype.hasOwnProperty.call(attrs, k)) continue;
        var v = attrs[k];
        if (v === null || v === undefined || v === false) continue;
        if (k === 'class') node.className = v;
        else if (k === 'text') node.textContent = v;
        else if (k.slice(0, 2) === 'on') node.addEventListener(k.slice(2), v);
        else if (v === true) node.setAttribute(k, '');
        else node.setAttribute(k, String(v));
      }
    }
    for (var i = 2; i < arguments.length; i++) {
      var c = arguments[i];
      if (c === null || c === undefined || c === false) continue;
      node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return node;
  }

  var SVG_NS = 'http://www.w3.org/2000/svg';
  function icon(name) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', 'ic');
    svg.setAttribute('aria-hidden', 'true');
    var use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#' + name);
    svg.appendChild(use);
    return svg;
  }

  function money(v) {
    if (v === null || v === undefined || v === '') return '';
    var n = Number(v);
    if (!isFinite(n)) return '';
    var r = parseFloat(n.toFixed(2));
    if (r === 0) r = 0; // no "-0"
    return '\u20B9' + String(r);
  }

  function typeShort(t) {
    return TYPE_SHORT[t] || text(t);
  }

  // ---------- API ----------

  function api(path, body) {
    var opts = {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Token': token, 'Content-Type': 'application/json' },
      cache: 'no-store',
    };
    if (body !== undefined) opts.body = JSON.stringify(body);
    return fetch(path, opts)
      .then(function (r) {
        return r.json();
      })
      .then(function (v) {
        if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error('not a reply');
        return v;
      });
  }

  // A reply to a control call that can be acted on: an object saying ok true or false.
  function usable(r) {
    return r && typeof r.ok === 'boolean';
  }

  function errorOf(r, fallback) {
    return r && typeof r.error === 'string' && r.error ? r.error : fallback;
  }

  // ---------- poll loop ----------

  function hasWork(s) {
    return !!s && (list(s.approvals).length > 0 || !!s.active_order || list(s.queued).length > 0);
  }

  function refresh() {
    return api('/api/state?ui=1')
      .then(function (s) {
        last = s;
        render(s);
      })
      .catch(function () {
        // Keep what is on screen; the next poll tries again.
      });
  }

  function loop() {
    refresh().then(function () {
      setTimeout(loop, hasWork(last) ? 1000 : 2000);
    });
  }

  function render(s) {
    if (stopped) return;
    if (!s.configured) {
      showSetup(s);
      return;
    }
    showMain();
    renderTop(s);
    renderAlerts(s);
    renderOrderCenter(s);
    renderSlots(s, false);
    renderOrders(s);
    renderQr(s);
  }

  // ---------- set-up screen ----------

  function showSetup(s) {
    var setup = $('setup');
    var wasHidden = setup.hidden;
    setup.hidden = false;
    $('main').hidden = true;
    closeMenu();
    var server = $('serverUrl');
    if (server.value === '') server.value = text(s.server) || text(s.default_server);
    $('setupVer').textContent = text(s.version);
    if (wasHidden && (document.activeElement === document.body || !document.activeElement)) {
      $('shopId').focus();
    }
  }

  function showMain() {
    $('setup').hidden = true;
    $('main').hidden = false;
  }

  function connect() {
    var btn = $('setupGo');
    if (btn.disabled) return;
    var err = $('setupErr');
    btn.disabled = true;
    btn.textContent = 'Connecting...';
    err.hidden = true;
    function done() {
      btn.disabled = false;
      btn.textContent = 'Connect this computer';
    }
    function fail(msg) {
      err.textContent = msg;
      err.hidden = false;
    }
    api('/api/activate', { shop_id: $('shopId').value, server: $('serverUrl').value }).then(
      function (r) {
        done();
        if (!usable(r)) return fail(NO_REPLY);
        if (!r.ok) return fail(errorOf(r, 'Could not connect this computer. Please try again.'));
        work = null;
        dirty = false;
        return refresh().then(function () {
          toast('Connected. Now pick your printers and press Save settings.');
        });
      },
      function () {
        done();
        fail(NO_REPLY);
      }
    );
  }

  // ---------- top bar and alerts ----------

  function renderTop(s) {
    var name = text(s.brand) || 'Print Agent';
    $('appName').textContent = name;
    $('setupBrand').textContent = name;
    var n = list(s.approvals).length;
    document.title = (n >= 1 ? '(' + n + ') Approve order' : name) + ' \u00b7 Print Agent';

    var online = !!s.online;
    var errCode = text(s.err_code);
    $('statusPill').classList.toggle('bad', !(online && !errCode));
    $('statusText').textContent = online ? 'Online' : 'Offline';
    $('statusSub').textContent = online
      ? errCode
        ? 'Connected - not printing'
        : 'Connected & ready'
      : 'Cannot reach the server';
    $('lastSync').textContent = text(s.last_sync) || '-';
    $('ver').textContent = text(s.version);
    $('verBadge').hidden = !s.update_available;
    if (!dirty) $('autoStart').checked = !!s.autostart;

    $('shopName').textContent = text(s.shop_name) || '-';
    $('shopName').title = text(s.shop_name);
    $('shopCode').textContent = text(s.shop_code) || '-';
    $('connTxt').textContent = online ? 'Connected' : 'Not connected';
    $('openTxt').textContent = s.shop_open ? 'Open' : 'Closed';

    if (!caPending) setCounterSwitch(!!s.counter_approval);
  }

  function setCounterSwitch(on) {
    $('counterApproval').checked = on;
    $('caTxt').textContent = on ? 'ON' : 'OFF';
  }

  function renderAlerts(s) {
    var box = $('alerts');
    var bands = [];
    var lastErr = text(s.last_err);
    if (lastErr) bands.push(el('div', { class: 'alert red', role: 'alert' }, lastErr));
    else if (!s.online)
      bands.push(
        el(
          'div',
          { class: 'alert red', role: 'alert' },
          'Cannot reach the server. Printing will continue as soon as the internet is back.'
        )
      );
    if (s.update_available) {
      var url = text(s.download_url);
      bands.push(
        el(
          'div',
          { class: 'alert blue' },
          el('span', null, 'A newer agent ' + text(s.latest_version) + ' is available (you have ' + text(s.version) + ').'),
          el('button', {
            class: 'btn dark small',
            type: 'button',
            text: 'Download',
            onclick: function () {
              if (url) window.open(url, '_blank');
              else toast('The download address is not known yet. Try again after the next sync.', true);
            },
          })
        )
      );
    }
    var ann = text(s.announcement);
    if (ann) bands.push(el('div', { class: 'alert gold' }, '\u{1F4E2} ' + ann));
    var supply = text(s.supply);
    if (supply && supply !== 'ok') {
      bands.push(
        el(
          'div',
          { class: 'alert gold' },
          supply === 'low_ink'
            ? 'Your shop is marked "Low on ink" - customers see this notice.'
            : 'Your shop is marked "Out of paper" - customers see this notice.'
        )
      );
    }
    // Rebuilding the update band would drop keyboard focus from its button on every poll.
    var sig = JSON.stringify([lastErr, !!s.online, !!s.update_available, s.latest_version, s.version, s.download_url, ann, supply]);
    if (box.getAttribute('data-sig') === sig) return;
    box.setAttribute('data-sig', sig);
    var hadFocus = box.contains(document.activeElement);
    box.replaceChildren.apply(box, bands);
    if (hadFocus) {
      var b = box.querySelector('button');
      if (b) b.focus();
    }
  }

  // ---------- order center ----------

  function ordersToShow(s) {
    var out = list(s.approvals).slice();
    var active = s.active_order || null;
    if (active) out.push(active);
    list(s.queued).forEach(function (o) {
      if (!active || o.job_id !== active.job_id) out.push(o);
    });
    var now = Date.now();
    list(s.recent).forEach(function (o) {
      if (!firstSeen.has(o.job_id)) firstSeen.set(o.job_id, now);
      if (now - firstSeen.get(o.job_id) < SHOW_FINISHED_MS && out.length < MAX_WITH_FINISHED) out.push(o);
    });
    return out;
  }

  function renderOrderCenter(s) {
    if (firstRender) {
      // Results from before the window opened are not news.
      list(s.recent).forEach(function (o) {
        firstSeen.set(o.job_id, 1);
      });
      firstRender = false;
    }
    var orders = ordersToShow(s);
    var approvals = list(s.approvals);

    var fresh = false;
    approvals.forEach(function (o) {
      if (!chimed.has(o.job_id)) {
        chimed.add(o.job_id);
        fresh = true;
      }
    });
    if (fresh) chime();

    var n = approvals.length;
    $('orderCenter').classList.toggle('attn', n > 0);
    $('ocSub').textContent =
      n >= 1
        ? n + ' order' + (n === 1 ? '' : 's') + ' waiting for your approval.'
        : s.active_order
          ? 'Printing now.'
          : 'New orders show up here.';
    $('ocIdleTxt').textContent = s.counter_approval
      ? 'Counter approval is ON - each order waits here for your OK.'
      : 'Orders print automatically as soon as a customer sends them.';

    var sig = JSON.stringify(
      orders.map(function (o) {
        return { job_id: o.job_id, status: o.status, message: o.message, steps: o.steps };
      })
    );
    if (sig === sigOrders) return;
    sigOrders = sig;
    var box = $('ocList');
    var focusKey = box.contains(document.activeElement) ? document.activeElement.getAttribute('data-focus') : null;
    box.replaceChildren.apply(box, orders.map(orderCard));
    $('ocIdle').hidden = orders.length > 0;
    if (focusKey) {
      var again = box.querySelector('[data-focus="' + CSS.escape(focusKey) + '"]');
      if (again && !again.disabled) again.focus();
    }
  }

  function fact(caption, value, cls) {
    return el('div', { class: 'fact' + (cls ? ' ' + cls : '') }, el('small', null, caption), el('b', null, value));
  }

  function stepItem(st, i) {
    var state = text(st && st.state);
    var bubble;
    if (state === 'active') bubble = el('span', { class: 'bubble' }, el('span', { class: 'spinner' }));
    else if (state === 'done') bubble = el('span', { class: 'bubble' }, icon('i-check'));
    else if (state === 'error') bubble = el('span', { class: 'bubble' }, '\u2715');
    else bubble = el('span', { class: 'bubble' }, STEP_ICON[i] || '\u2022');
    var time = text(st && st.time);
    return el(
      'li',
      { class: state || 'todo', title: text(st && st.name) || null },
      bubble,
      el('span', { class: 'step-name' }, STEP_SHORT[i] || text(st && st.name)),
      time ? el('span', { class: 'step-time' }, time) : null
    );
  }

  function orderCard(o) {
    var status = text(o.status);
    var label = text(o.label);
    var finished = !!FINISHED[status];
    var file = text(o.filename);
    var mobile = text(o.mobile);
    var fileLine = file + (mobile ? '  \u00b7  ' + mobile : '');
    var card = el('article', {
      class: 'order ' + status + (finished ? ' finished' : ''),
      'data-job': text(o.job_id),
      'aria-label': 'Order ' + label,
    });

    card.appendChild(
      el(
        'div',
        { class: 'order-head' },
        el('span', { class: 'order-icon' }, icon(status === 'done' ? 'i-check' : 'i-printer')),
        el(
          'div',
          { class: 'order-title' },
          el('div', { class: 'order-mode' }, MODE[status] || status),
          el('div', { class: 'order-label' }, 'Order ' + label),
          el('div', { class: 'order-file', title: file }, fileLine)
        ),
        el(
          'div',
          { class: 'facts' },
          fact('Type', TYPE_SHORT[o.type] || text(o.type) || '-'),
          fact('Pages', o.pages === null || o.pages === undefined ? '?' : String(o.pages)),
          fact('Copies', text(o.copies)),
          fact('Amount', o.price === null || o.price === undefined ? '\u20B9 ?' : money(o.price), 'amount')
        )
      )
    );

    var steps = list(o.steps);
    card.appendChild(el('ol', { class: 'track', 'aria-label': 'Progress' }, ...steps.map(stepItem)));

    var msg = text(o.message);
    if (msg) {
      var bad = status === 'failed' || status === 'rejected';
      card.appendChild(el('div', { class: 'order-msg' + (bad ? ' bad' : ''), role: bad ? 'alert' : 'status' }, msg));
    }

    if (status === 'waiting') {
      var approve = el(
        'button',
        { class: 'btn green grow', type: 'button', 'data-focus': o.job_id + ':approve' },
        icon('i-printer'),
        'Approve & Print'
      );
      var reject = el('button', { class: 'btn red', type: 'button', 'data-focus': o.job_id + ':reject' }, 'Reject');
      approve.addEventListener('click', function () {
        decide(o, 'approve', approve, reject);
      });
      reject.addEventListener('click', function () {
        decide(o, 'reject', approve, reject);
      });
      card.appendChild(el('div', { class: 'order-acts' }, approve, reject));
    } else if (status === 'flip') {
      var cont = el('button', { class: 'btn gold grow', type: 'button', 'data-focus': o.job_id + ':continue' }, 'Continue - pages are flipped');
      cont.addEventListener('click', function () {
        continueFlip(o, cont);
      });
      card.appendChild(el('div', { class: 'order-acts' }, cont));
    }
    return card;
  }

  function decide(o, decision, approve, reject) {
    var label = text(o.label);
    if (decision === 'reject' && !window.confirm('Reject order ' + label + '? The customer will be told it was not printed.')) {
      return;
    }
    approve.disabled = true;
    reject.disabled = true;
    function again() {
      approve.disabled = false;
      reject.disabled = false;
    }
    api('/api/decision', { job_id: o.job_id, decision: decision }).then(
      function (r) {
        if (!usable(r)) {
          again();
          return toast(NO_REPLY, true);
        }
        if (!r.ok) {
          again();
          return toast(errorOf(r, 'The agent could not pass this on. Please try again.'), true);
        }
        toast(decision === 'approve' ? 'Approved - printing ' + label + ' now.' : 'Order ' + label + ' rejected.');
        sigOrders = '';
        refresh();
      },
      function () {
        again();
        toast(NO_REPLY, true);
      }
    );
  }

  function continueFlip(o, btn) {
    btn.disabled = true;
    function after() {
      sigOrders = '';
      refresh();
    }
    api('/api/continue', { job_id: o.job_id }).then(after, function () {
      btn.disabled = false;
      toast(NO_REPLY, true);
      after();
    });
  }

  // ---------- chime ----------

  function soundWanted() {
    return $('soundOn').checked;
  }

  function chime() {
    if (!soundWanted()) return;
    try {
      if (!audioCtx) {
        var Ctx = window.AudioContext || window.webkitAudioContext;
        if (!Ctx) return;
        audioCtx = new Ctx();
      }
      if (audioCtx.state === 'suspended' && typeof audioCtx.resume === 'function') {
        var p = audioCtx.resume();
        if (p && typeof p.catch === 'function') p.catch(function () {});
      }
      var t0 = audioCtx.currentTime;
      [
        [784, 0],
        [1046, 0.18],
      ].forEach(function (note) {
        var t = t0 + note[1];
        var osc = audioCtx.createOscillator();
        var gain = audioCtx.createGain();
        osc.type = 'sine';
        osc.frequency.setValueAtTime(note[0], t);
        gain.gain.setValueAtTime(0.0001, t);
        gain.gain.exponentialRampToValueAtTime(0.25, t + 0.02);
        gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.35);
        osc.connect(gain);
        gain.connect(audioCtx.destination);
        osc.start(t);
        osc.stop(t + 0.4);
      });
    } catch (e) {
      // No sound is better than a broken window.
    }
  }

  function loadSound() {
    var v = null;
    try {
      v = window.localStorage.getItem(SOUND_KEY);
    } catch (e) {
      v = null;
    }
    $('soundOn').checked = v !== '0';
  }

  function storeSound() {
    try {
      window.localStorage.setItem(SOUND_KEY, $('soundOn').checked ? '1' : '0');
    } catch (e) {
      // Storage switched off: the choice lasts for this window only.
    }
  }

  // ---------- slot editor ----------

  function emptySlot() {
    return { enabled: false, printer: '', printer_high: '', duplex_mode: 'auto' };
  }

  function markDirty() {
    dirty = true;
    $('dirtyNote').hidden = false;
  }

  function renderSlots(s, force) {
    var types = list(s.types);
    if (!work || (!dirty && s.slots_rev !== copiedRev)) {
      work = JSON.parse(JSON.stringify(s.slots && typeof s.slots === 'object' ? s.slots : {}));
      copiedRev = s.slots_rev;
    }
    types.forEach(function (t) {
      if (!work[t] || typeof work[t] !== 'object') work[t] = emptySlot();
    });
    $('dirtyNote').hidden = !dirty;

    var sig = JSON.stringify([work, s.printers, s.printer_states, s.default_printer, s.rates, types]);
    if (sig === sigSlots && !force) return;
    sigSlots = sig;

    var box = $('slots');
    // Rebuilding must not throw the keyboard user out of the editor.
    var focusKey = box.contains(document.activeElement) ? document.activeElement.getAttribute('data-focus') : null;
    box.replaceChildren.apply(
      box,
      types.map(function (t) {
        return slotCard(s, t);
      })
    );
    if (focusKey) {
      var again = box.querySelector('[data-focus="' + CSS.escape(focusKey) + '"]');
      if (again) again.focus();
    }
  }

  function slotCard(s, t) {
    var meta = TYPES[t] || { num: '', title: t, sub: '' };
    var slot = work[t];
    var on = !!slot.enabled;
    var idBase = 'slot-' + t;

    var sw = el('input', {
      class: 'switch',
      type: 'checkbox',
      role: 'switch',
      'aria-label': 'Offer ' + meta.title,
      'data-focus': t + ':on',
    });
    sw.checked = on;
    sw.addEventListener('change', function () {
      slot.enabled = sw.checked;
      markDirty();
      renderSlots(last || s, true);
    });

    var card = el(
      'section',
      { class: 'slot ' + (on ? 'on' : 'off'), 'data-type': t, 'aria-labelledby': idBase + '-title' },
      el(
        'div',
        { class: 'slot-head' },
        el('span', { class: 'slot-num' }, String(meta.num)),
        el('div', { class: 'slot-names' }, el('b', { id: idBase + '-title' }, meta.title), el('small', null, meta.sub)),
        sw
      )
    );

    if (!on) {
      card.appendChild(el('p', { class: 'slot-off-line' }, 'Not offered to customers. Switch on to use it.'));
      return card;
    }

    var gear = el(
      'button',
      {
        class: 'gear',
        type: 'button',
        title: 'Open the Windows printing preferences of this printer (set paper, colour and quality once)',
        'aria-label': 'Printing preferences',
        'data-focus': t + ':gear',
      },
      icon('i-gear')
    );
    gear.addEventListener('click', function () {
      var state = last || s;
      var printer = slot.printer || text(state.default_printer);
      api('/api/printer-prefs', { printer: printer }).catch(function () {
        toast(NO_REPLY, true);
      });
    });
    card.appendChild(
      el(
        'div',
        null,
        el('label', { class: 'slot-label', for: idBase + '-printer' }, 'Printer'),
        el('div', { class: 'pick-row' }, printerSelect(s, slot, 'printer', '\u2014 Windows default printer \u2014', idBase + '-printer', t), gear),
        printerStateLine(s, text(slot.printer) || text(s.default_printer), idBase + '-printer-state')
      )
    );

    if (t === 'duplex') {
      var modes = el('fieldset', { class: 'modes' }, el('legend', { class: 'slot-label' }, 'Print mode'));
      [
        ['auto', 'Duplex (Auto)'],
        ['manual', 'Manual (Flip Pages)'],
      ].forEach(function (m) {
        var radio = el('input', { type: 'radio', name: idBase + '-mode', value: m[0], 'data-focus': t + ':mode:' + m[0] });
        radio.checked = slot.duplex_mode === m[0];
        radio.addEventListener('change', function () {
          if (!radio.checked) return;
          slot.duplex_mode = m[0];
          markDirty();
          sigSlots = '';
        });
        modes.appendChild(el('label', null, radio, m[1]));
      });
      card.appendChild(modes);
    }

    card.appendChild(
      el(
        'div',
        null,
        el('label', { class: 'slot-label', for: idBase + '-high' }, 'High-quality orders'),
        printerSelect(s, slot, 'printer_high', 'Same printer', idBase + '-high', t),
        text(slot.printer_high) ? printerStateLine(s, text(slot.printer_high), idBase + '-high-state') : null
      )
    );

    if (t === 'photo') card.appendChild(el('p', { class: 'slot-note' }, 'Set 4\u00d76 as the paper size in this printer\'s preferences (gear button).'));
    if (t === 'a3') card.appendChild(el('p', { class: 'slot-note' }, 'Orders for this printer are sent with A3 paper.'));

    var rates = s.rates && typeof s.rates === 'object' ? s.rates : null;
    if (rates && rates[t] !== null && rates[t] !== undefined) {
      card.appendChild(el('p', { class: 'rate' }, 'Customers pay ' + money(rates[t]) + ' per page'));
    }
    return card;
  }

  // What stands in the way of printing on this printer, as of the last printer refresh; nothing
  // when it is ready.
  function printerStateLine(s, name, id) {
    var states = s.printer_states && typeof s.printer_states === 'object' ? s.printer_states : null;
    var st = name && states && Object.prototype.hasOwnProperty.call(states, name) ? states[name] : null;
    if (!st || typeof st !== 'object') return null;
    var words = [];
    if (PRINTER_STATE_WORDS[st.state]) words.push(PRINTER_STATE_WORDS[st.state]);
    if (st.accepting === false) words.push('Not accepting jobs');
    var minor = words.length === 0;
    list(st.reasons).forEach(function (r) {
      if (!PRINTER_REASON_WORDS[r]) return;
      words.push(PRINTER_REASON_WORDS[r]);
      if (!PRINTER_REASONS_MINOR[r]) minor = false;
    });
    if (!words.length) return null;
    return el('p', { class: 'printer-state' + (minor ? ' minor' : ''), id: id, role: 'status' }, words.join(' \u00b7 '));
  }

  function printerSelect(s, slot, field, firstLabel, id, t) {
    var value = text(slot[field]);
    var sel = el('select', { class: 'select', id: id, 'data-focus': t + ':' + field });
    sel.appendChild(el('option', { value: '' }, firstLabel));
    var names = list(s.printers).map(text);
    names.forEach(function (name) {
      sel.appendChild(el('option', { value: name }, name));
    });
    if (value && names.indexOf(value) < 0) sel.appendChild(el('option', { value: value }, value + ' (not found)'));
    sel.value = value;
    sel.addEventListener('change', function () {
      slot[field] = sel.value;
      markDirty();
    });
    return sel;
  }

  function save() {
    var btn = $('saveBtn');
    btn.disabled = true;
    api('/api/save', { slots: work || {}, autostart: $('autoStart').checked }).then(
      function (r) {
        btn.disabled = false;
        if (!usable(r)) return toast(NO_REPLY, true);
        if (!r.ok) return toast(errorOf(r, 'The settings were not saved. Please try again.'), true);
        dirty = false;
        copiedRev = -1;
        sigSlots = '';
        $('dirtyNote').hidden = true;
        toast('Settings saved. Customers now see these print options.');
        refresh();
      },
      function () {
        btn.disabled = false;
        toast(NO_REPLY, true);
      }
    );
  }

  // ---------- today's orders ----------

  function renderOrders(s) {
    var rows = list(s.today);
    var sig = JSON.stringify(rows);
    if (sig === sigToday) return;
    sigToday = sig;
    $('orderCount').textContent = String(rows.length);
    var box = $('orders');
    if (rows.length === 0) {
      box.replaceChildren(
        el('li', { class: 'today-empty' }, el('b', null, 'No orders yet today'), el('span', null, 'New print jobs will show up here.'))
      );
      return;
    }
    box.replaceChildren.apply(
      box,
      rows.map(function (o) {
        var what =
          (TYPE_SHORT[o.printer_type] || text(o.printer_type)) +
          (o.pages !== null && o.pages !== undefined ? ' \u00b7 ' + o.pages + ' pg \u00d7 ' + text(o.copies) : ' \u00d7 ' + text(o.copies));
        var when = text(o.time) + (o.price !== null && o.price !== undefined ? ' \u00b7 ' + money(o.price) : '');
        var st = STATUS[o.status] || [text(o.status), 'chip grey'];
        return el(
          'li',
          { class: 'today-row' },
          el('b', { class: 'today-label' }, text(o.order_label)),
          el('div', { class: 'today-mid' }, el('div', null, what), el('small', null, when)),
          el('span', { class: st[1] }, st[0])
        );
      })
    );
  }

  // ---------- QR card ----------

  function renderQr(s) {
    var url = text(s.upload_url);
    var canvas = $('qrCanvas');
    if (!url || canvas.getAttribute('data-url') === url) return;
    try {
      window.Portal.drawQr(canvas, url, 200);
      canvas.setAttribute('data-url', url);
      canvas.setAttribute('aria-label', 'Shop QR code for ' + url);
    } catch (e) {
      // Left as it was; the next render tries again.
    }
  }

  function poster() {
    var s = last || {};
    var url = text(s.upload_url);
    if (!url) return toast(NO_UPLOAD_URL, true);
    try {
      window.Portal.downloadPoster({ shopName: text(s.shop_name), url: url, brand: text(s.brand) }, 'qr-poster.png');
    } catch (e) {
      toast('The poster could not be made in this window.', true);
    }
  }

  // ---------- menu and other controls ----------

  function openMenu(open) {
    $('menuPop').hidden = !open;
    $('menuBtn').setAttribute('aria-expanded', open ? 'true' : 'false');
  }

  function closeMenu() {
    openMenu(false);
  }

  function simpleCall(path, okText) {
    return api(path, {}).then(
      function () {
        if (okText) toast(okText);
        refresh();
      },
      function () {
        toast(NO_REPLY, true);
      }
    );
  }

  function shortcut() {
    api('/api/shortcut', {}).then(
      function (r) {
        if (r.ok === true) toast('Icon added to the desktop and the Start menu.');
        else toast(errorOf(r, 'Could not add the icon.'), true);
      },
      function () {
        toast(NO_REPLY, true);
      }
    );
  }

  function openUpload() {
    var url = text(last && last.upload_url);
    if (!url) return toast(NO_UPLOAD_URL, true);
    window.open(url, '_blank');
  }

  function changeShop() {
    if (!window.confirm('Disconnect this computer from the shop? You will have to enter a Shop ID again.')) return;
    api('/api/unpair', {}).then(
      function () {
        work = null;
        dirty = false;
        refresh();
      },
      function () {
        toast(NO_REPLY, true);
      }
    );
  }

  function quit() {
    if (!window.confirm('Quit the agent? Printing stops until you start it again.')) return;
    api('/api/quit', {}).then(
      function () {
        stopped = true;
        clearTimeout(toastTimer);
        document.body.replaceChildren(document.createTextNode('The agent has stopped. You can close this window.'));
        document.body.className = 'stopped';
      },
      function () {
        toast(NO_REPLY, true);
      }
    );
  }

  function copyCode() {
    var code = text(last && last.shop_code);
    if (code) window.Portal.copyText(code);
    toast('Shop ID copied.');
  }

  function counterApproval() {
    var sw = $('counterApproval');
    var on = sw.checked;
    $('caTxt').textContent = on ? 'ON' : 'OFF';
    caPending = true;
    function back() {
      setCounterSwitch(!on);
    }
    api('/api/counter-approval', { on: on })
      .then(
        function (r) {
          if (!usable(r)) {
            back();
            toast(NO_REPLY, true);
          } else if (!r.ok) {
            back();
            toast(errorOf(r, 'Could not change it.'), true);
          } else {
            toast(on ? 'Counter approval is ON - every order waits for your OK here.' : 'Counter approval is OFF - orders print automatically.');
          }
        },
        function () {
          back();
          toast(NO_REPLY, true);
        }
      )
      .then(function () {
        caPending = false;
        refresh();
      });
  }

  // ---------- toast ----------

  function toast(msg, bad) {
    var t = $('toast');
    if (!t) return;
    t.textContent = msg;
    t.classList.toggle('bad', !!bad);
    t.hidden = false;
    // Restart the entry motion for a replacing toast.
    t.style.animation = 'none';
    void t.offsetWidth;
    t.style.animation = '';
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      t.hidden = true;
    }, TOAST_MS);
  }

  // ---------- start ----------

  function wire() {
    $('setupGo').addEventListener('click', connect);
    $('shopId').addEventListener('keydown', function (e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        connect();
      }
    });

    $('menuBtn').addEventListener('click', function (e) {
      e.stopPropagation();
      openMenu($('menuPop').hidden);
    });
    $('menuPop').addEventListener('click', function (e) {
      e.stopPropagation();
    });
    document.addEventListener('click', function (e) {
      var pop = $('menuPop');
      if (pop && !pop.hidden && !pop.contains(e.target)) closeMenu();
    });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && $('menuPop') && !$('menuPop').hidden) {
        closeMenu();
        $('menuBtn').focus();
      }
    });
    $('autoStart').addEventListener('change', markDirty);
    $('soundOn').addEventListener('change', storeSound);
    $('mShortcut').addEventListener('click', shortcut);
    $('mUpload').addEventListener('click', openUpload);
    $('mChange').addEventListener('click', changeShop);
    $('mQuit').addEventListener('click', quit);

    $('counterApproval').addEventListener('change', counterApproval);
    $('copyCode').addEventListener('click', copyCode);
    $('saveBtn').addEventListener('click', save);
    $('syncBtn').addEventListener('click', function () {
      simpleCall('/api/sync', 'Synced with the server.');
    });
    $('refreshPrinters').addEventListener('click', function () {
      simpleCall('/api/refresh-printers', 'Printer list refreshed.');
    });
    $('posterBtn').addEventListener('click', poster);
  }

  var meta = document.querySelector('meta[name="agent-token"]');
  token = meta ? meta.getAttribute('content') || '' : '';
  loadSound();
  wire();
  loop();
})();
