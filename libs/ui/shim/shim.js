// The page side of the UI bridge: applies the runtime's patch batches to the DOM and forwards
// the page's events. It holds no application logic; bubbling and stop_propagation are decided
// by the runtime against its current handlers.
//
// Transport: inside the desktop window the host calls `velmoraApply(batchJson)` and we answer
// through the `velmora` script message handler; in a browser tab we speak over one WebSocket
// to /ws with the token of our own URL.
//
// Focus: the runtime moves it only to an autofocus element; the page keeps Tab and Shift-Tab
// inside an open modal dialog (aria-modal="true"), gives the focus back to what opened one when
// it closes, hands a focus its control lost to the control put in its place, and gives it back
// to a control that lost it by being disabled once that control is enabled again.
//
// Another tab: the browser host may send, instead of patch batches, {"host":"elsewhere"} (another
// tab shows the program) or {"host":"moved"} (another tab took it from this one). The page then
// shows only a notice (the texts of its html element's data-* attributes) with one button, which
// sends {"host":"take"}; the whole tree comes back as the next batch.
//
// Safety: text only ever goes through textContent or attribute/property values; no markup is
// parsed and no code is built from data. Unknown or malformed operations are skipped.
'use strict';

(function () {
  const MOUNT_ID = 0;
  // Nodes by runtime id; the reverse map lets an event find the node it happened on.
  const nodes = new Map();
  const ids = new WeakMap();
  // Event types the runtime listens to, per node id.
  const listens = new Map();
  // Event types with a document-level forwarder installed.
  const forwarded = new Set();
  // Events that do not bubble in the DOM: only their own target may report them.
  const NON_BUBBLING = new Set(['mouseenter', 'mouseleave', 'focus', 'blur']);
  const FORBIDDEN_TAGS = new Set([
    'script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'base', 'meta', 'link', 'portal',
  ]);
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const SVG_TAGS = new Set([
    'svg', 'g', 'path', 'circle', 'ellipse', 'line', 'polyline', 'polygon', 'rect', 'defs',
    'lineargradient', 'radialgradient', 'stop', 'title',
  ]);
  const ATTR_NAME = /^[a-zA-Z][a-zA-Z0-9_.:-]*$/;
  const PROPS = new Set(['value', 'checked']);

  // Events that report a field's state are numbered; each field keeps the number of the last
  // one it reported. A value the runtime chose before that event must not overwrite the field:
  // the runtime is still to answer the newer input.
  let lastSeq = 0;
  const fieldSeq = new WeakMap();
  // Per text field, [seq, value] of what the runtime knows it held: each value it reported and
  // each value the runtime wrote (under the `seen` of that write), oldest first.
  const fieldHistory = new WeakMap();

  let send = null;

  // Elements the batch being applied created: the only ones a lost focus may be handed to.
  let created = new Set();
  // The control that last had the focus inside the mount, with its ancestors as they were, so
  // that a control taken away (or disabled) in a later batch can hand the focus on.
  let lastFocus = null;
  // The element that had the focus when each modal dialog appeared: it gets it back on close.
  const openers = new WeakMap();

  function mount() {
    return document.getElementById('velmora-root');
  }

  function isId(v) {
    return Number.isInteger(v) && v >= 0;
  }

  function forget(node) {
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_ALL);
    for (let n = walker.currentNode; n; n = walker.nextNode()) {
      const id = ids.get(n);
      if (id !== undefined && id !== MOUNT_ID) {
        nodes.delete(id);
        listens.delete(id);
        ids.delete(n);
      }
    }
  }

  function reset() {
    const root = mount();
    for (const child of Array.from(root.childNodes)) {
      forget(child);
      child.remove();
    }
    nodes.clear();
    listens.clear();
    lastSeq = 0;  // the runtime counts afresh for a new page
    nodes.set(MOUNT_ID, root);
    ids.set(root, MOUNT_ID);
  }

  function createElement(tag) {
    const lower = tag.toLowerCase();
    if (FORBIDDEN_TAGS.has(lower) || !ATTR_NAME.test(tag)) return null;
    return SVG_TAGS.has(lower) ? document.createElementNS(SVG_NS, tag) : document.createElement(tag);
  }

  // The runtime has its own allow-list; this is the page's last line: no handlers and nothing
  // that loads or navigates.
  const URL_ATTRS = new Set([
    'href', 'src', 'srcdoc', 'srcset', 'action', 'formaction', 'xlink:href', 'poster', 'data',
    'background', 'ping', 'manifest', 'codebase', 'http-equiv',
  ]);

  function safeAttr(name) {
    return typeof name === 'string' && ATTR_NAME.test(name) && !/^on/i.test(name) &&
        !URL_ATTRS.has(name.toLowerCase());
  }

  function isTextField(node) {
    return node instanceof HTMLTextAreaElement ||
        (node instanceof HTMLInputElement && !isCheckable(node));
  }

  // The runtime answers within a few events; a write older than this many of the field's own
  // reports is left to the person's text.
  const HISTORY_LIMIT = 64;

  // `written`: the runtime set the value, so nothing before it is needed any more.
  function remember(node, seq, value, written) {
    if (!isTextField(node)) return;
    let history = fieldHistory.get(node);
    if (!history || written) fieldHistory.set(node, (history = []));
    history.push([seq, value]);
    if (history.length > HISTORY_LIMIT) history.shift();
  }

  // What the field held as far as the runtime knew at event `seen`, or undefined. The runtime's
  // `seen` only grows, so older entries are dropped on the way.
  function knownAt(node, seen) {
    const history = fieldHistory.get(node);
    if (!history) return undefined;
    let i = history.length - 1;
    while (i >= 0 && history[i][0] > seen) i--;
    if (i < 0) return undefined;
    history.splice(0, i);
    return history[0][1];
  }

  // A write decided before the person's latest keys: when those keys only appended to the value
  // the write replaced, the write goes beneath them (Enter empties the field, the next word
  // stays) and the runtime hears the result as input; otherwise the person's text wins.
  function rebase(node, want, seen) {
    if (!isTextField(node)) return;
    const base = knownAt(node, seen);
    const live = node.value;
    if (base === undefined || !live.startsWith(base)) return;
    const next = want + live.slice(base.length);
    const focused = document.activeElement === node;
    const caret = focused ? node.selectionStart : null;
    const caretEnd = focused ? node.selectionEnd : null;
    node.value = next;
    if (focused && caret !== null && caret >= base.length) {
      const shift = want.length - base.length;
      try {
        node.setSelectionRange(caret + shift, caretEnd + shift);
      } catch (e) {
        // Inputs of some types have no selection.
      }
    }
    node.dispatchEvent(new Event('input', { bubbles: true }));
  }

  function setProp(node, name, value, seen) {
    const stale = typeof seen === 'number' && (fieldSeq.get(node) ?? 0) > seen;
    if (name === 'checked') {
      if (stale) return;
      const want = value === true || value === 'true';
      if (node.checked !== want) node.checked = want;
      return;
    }
    const want = value === null || value === undefined ? '' : String(value);
    if (stale) {
      rebase(node, want, seen);
      return;
    }
    // The runtime knows the value each input event reported and sends one only when it chose
    // another; comparing with the live value keeps the caret where it is otherwise.
    if (typeof seen === 'number') remember(node, seen, want, true);
    if (node.value !== want) node.value = want;
  }

  function insert(parent, node, before) {
    // moveBefore keeps focus and selection of a moved subtree where the engine supports it.
    if (typeof parent.moveBefore === 'function' && node.isConnected && parent.isConnected) {
      try {
        parent.moveBefore(node, before);
        return;
      } catch (e) {
        // Falls back to a plain insert below.
      }
    }
    parent.insertBefore(node, before);
  }

  function applyOp(op) {
    if (!Array.isArray(op) || typeof op[0] !== 'string') return;
    const kind = op[0];
    if (kind === 'reset') {
      reset();
      return;
    }
    const id = op[1];
    if (!isId(id)) return;
    switch (kind) {
      case 'element': {
        if (id === MOUNT_ID || typeof op[2] !== 'string' || nodes.has(id)) return;
        const el = createElement(op[2]);
        if (!el) return;
        created.add(el);
        nodes.set(id, el);
        ids.set(el, id);
        return;
      }
      case 'text': {
        if (id === MOUNT_ID || nodes.has(id)) return;
        const t = document.createTextNode('');
        t.textContent = String(op[2] ?? '');
        nodes.set(id, t);
        ids.set(t, id);
        return;
      }
      default:
        break;
    }
    const node = nodes.get(id);
    if (!node) return;
    switch (kind) {
      case 'attr':
        if (node.nodeType === Node.ELEMENT_NODE && safeAttr(op[2]))
          node.setAttribute(op[2], String(op[3] ?? ''));
        return;
      case 'rmattr':
        if (node.nodeType === Node.ELEMENT_NODE && safeAttr(op[2])) node.removeAttribute(op[2]);
        return;
      case 'prop':
        if (node.nodeType === Node.ELEMENT_NODE && PROPS.has(op[2]) && op[2] in node)
          setProp(node, op[2], op[3], op[4]);
        return;
      case 'settext':
        if (node.nodeType === Node.TEXT_NODE) node.textContent = String(op[2] ?? '');
        return;
      case 'insert': {
        const child = nodes.get(op[2]);
        const before = op[3] === 0 ? null : nodes.get(op[3]);
        if (!child || child === node || before === undefined) return;
        if (before && before.parentNode !== node) return;
        if (child.nodeType === Node.ELEMENT_NODE && child.contains(node)) return;
        insert(node, child, before);
        return;
      }
      case 'remove':
        if (id === MOUNT_ID) return;
        forget(node);
        node.remove();
        return;
      case 'listen':
        if (typeof op[2] !== 'string') return;
        if (!listens.has(id)) listens.set(id, new Set());
        listens.get(id).add(op[2]);
        forward(op[2]);
        return;
      case 'unlisten':
        if (listens.has(id)) listens.get(id).delete(op[2]);
        return;
      case 'focus':
        if (typeof node.focus === 'function') node.focus();
        return;
      default:
        return;
    }
  }

  const TABBABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

  function canFocus(el) {
    return el instanceof HTMLElement && el.isConnected && !el.disabled && el.tabIndex >= 0 &&
        !el.closest('[inert]') && el.getClientRects().length > 0;
  }

  function tabbables(container) {
    return Array.from(container.querySelectorAll(TABBABLE)).filter(canFocus);
  }

  // The open modal dialogs (aria-modal="true") inside the mount; the last is the innermost.
  function modalDialogs() {
    const root = mount();
    return root ? Array.from(root.querySelectorAll('[aria-modal="true"]')) : [];
  }

  function focusIsNowhere() {
    const a = document.activeElement;
    return !a || a === document.body || !a.isConnected ||
        (a instanceof HTMLElement && a.disabled === true);
  }

  // After each batch (WAI-ARIA dialog practice): a modal dialog that appeared remembers what had
  // the focus. Then, unless the batch put the focus somewhere itself (`moved`) and while the
  // focus is nowhere: a closed dialog gives it back to what opened it; else a control taken away
  // or disabled while it had it hands it to a control the same batch put in its place, under its
  // nearest ancestor left.
  function settleFocus(dialogsBefore, activeBefore, moved) {
    for (const d of modalDialogs()) {
      if (!dialogsBefore.includes(d) && activeBefore && activeBefore !== document.body) {
        openers.set(d, activeBefore);
      }
    }
    if (moved || !focusIsNowhere()) return;
    for (let i = dialogsBefore.length - 1; i >= 0; i--) {
      const d = dialogsBefore[i];
      if (d.isConnected) continue;
      const opener = openers.get(d);
      if (opener && canFocus(opener)) {
        opener.focus();
        return;
      }
      // Disabled while the work the dialog asked for runs: it takes the focus once enabled.
      if (opener && opener.isConnected && opener.disabled) {
        lastFocus = focusRecord(opener, mount());
        lastFocus.disabledAway = true;
        return;
      }
    }
    if (!lastFocus) return;
    const el = lastFocus.el;
    if (el.isConnected && !el.disabled) {
      // Enabled again (a button whose work has ended, now saying what comes next) with the
      // focus still nowhere: it takes it back.
      if (lastFocus.disabledAway && canFocus(el)) el.focus();
      return;
    }
    const home = lastFocus.chain.find((n) => n.isConnected);
    if (!home) return;
    const heir = tabbables(home).find((c) => created.has(c));
    if (heir) {
      heir.focus();
    } else if (el.isConnected) {
      lastFocus.disabledAway = true;
    }
  }

  // Tab and Shift-Tab go round the innermost open modal dialog and never leave it.
  function keepTabInDialog(event) {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
    const dialogs = modalDialogs();
    if (dialogs.length === 0) return;
    const dialog = dialogs[dialogs.length - 1];
    const items = tabbables(dialog);
    const active = document.activeElement;
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const back = event.shiftKey;
    if (!dialog.contains(active) || active === dialog || active === (back ? first : last)) {
      event.preventDefault();
      (back ? last : first).focus();
    }
  }

  // `el` with its ancestors up to the mount `root`, as lastFocus keeps them.
  function focusRecord(el, root) {
    const chain = [];
    for (let n = el.parentNode; n && n !== document; n = n.parentNode) {
      chain.push(n);
      if (n === root) break;
    }
    return { el: el, chain: chain, disabledAway: false };
  }

  function trackLastFocus() {
    document.addEventListener('focusin', function (event) {
      const t = event.target;
      const root = mount();
      if (!(t instanceof Element) || !root || !root.contains(t) || t === root) return;
      lastFocus = focusRecord(t, root);
    }, true);
    // A click elsewhere is the person's choice of where the focus goes: nothing to hand on.
    document.addEventListener('pointerdown', function () {
      lastFocus = null;
    }, true);
  }

  // Applies one batch. A field that had the focus keeps it (and its selection) even when a
  // keyed move took it out of the document for a moment.
  function apply(batchJson) {
    let batch;
    try {
      batch = JSON.parse(batchJson);
    } catch (e) {
      return;
    }
    if (!Array.isArray(batch)) return;
    const active = document.activeElement;
    const dialogsBefore = modalDialogs();
    created = new Set();
    let selStart = null;
    let selEnd = null;
    try {
      selStart = active ? active.selectionStart : null;
      selEnd = active ? active.selectionEnd : null;
    } catch (e) {
      // Inputs of some types have no selection.
    }
    let focusMoved = false;
    for (const op of batch) {
      if (Array.isArray(op) && op[0] === 'focus') focusMoved = true;
      try {
        applyOp(op);
      } catch (e) {
        // One bad operation must not stop the rest of the batch.
      }
    }
    if (!focusMoved && active && active !== document.body && active.isConnected &&
        document.activeElement !== active) {
      active.focus();
      if (selStart !== null && typeof active.setSelectionRange === 'function') {
        try {
          active.setSelectionRange(selStart, selEnd);
        } catch (e) {
          // Same as above.
        }
      }
    }
    settleFocus(dialogsBefore, active, focusMoved);
    created = new Set();
  }

  function listening(id, type) {
    const set = listens.get(id);
    return set !== undefined && set.has(type);
  }

  // The nearest node, from the event's target up to the mount point, that listens to `type`.
  function listenerFor(event) {
    let n = event.target;
    const bubbles = !NON_BUBBLING.has(event.type);
    while (n) {
      const id = ids.get(n);
      if (id !== undefined) {
        if (id === MOUNT_ID) return null;
        if (listening(id, event.type)) return { id: id, node: n };
      }
      if (!bubbles) return null;
      n = n.parentNode;
    }
    return null;
  }

  // A checkbox (or radio) reports its checked state on click and input, the events that follow
  // a change of it; its `value` is only a form's label for it.
  function isCheckable(node) {
    return node instanceof HTMLInputElement && (node.type === 'checkbox' || node.type === 'radio');
  }

  function forward(type) {
    if (forwarded.has(type)) return;
    forwarded.add(type);
    document.addEventListener(type, function (event) {
      if (!send) return;
      const hit = listenerFor(event);
      if (!hit) return;
      const message = { node: hit.id, type: event.type };
      let field = null;
      if (isCheckable(event.target) && (event.type === 'click' || event.type === 'input')) {
        field = event.target;
        message.checked = field.checked;
      } else if (event.type === 'input' || event.type === 'change') {
        field = 'value' in event.target ? event.target : hit.node;
        message.value = String(field.value ?? '');
      }
      if (field) {
        message.seq = ++lastSeq;
        fieldSeq.set(field, message.seq);
        if ('value' in message) remember(field, message.seq, message.value, false);
      }
      if (typeof event.key === 'string') message.key = event.key;
      send(JSON.stringify(message));
    }, true);
  }

  function setState(state) {
    document.documentElement.dataset.velmora = state;
  }

  // The program behind the page has ended: what is drawn no longer answers, so it is covered
  // with the page's stopped text and takes no more clicks or keys.
  // A layer over the whole page, announced as an alert, its content centred.
  function pageCover(id) {
    const cover = document.createElement('div');
    cover.id = id;
    cover.setAttribute('role', 'alert');
    const s = cover.style;
    s.position = 'fixed';
    s.inset = '0';
    s.display = 'flex';
    s.alignItems = 'center';
    s.justifyContent = 'center';
    s.padding = '24px';
    s.textAlign = 'center';
    return cover;
  }

  function showStopped() {
    const root = mount();
    if (root) root.inert = true;
    if (document.activeElement && typeof document.activeElement.blur === 'function') {
      document.activeElement.blur();
    }
    const cover = pageCover('velmora-stopped');
    cover.textContent = document.documentElement.dataset.stoppedText || '';
    const s = cover.style;
    s.zIndex = '2147483647';
    s.font = '600 18px sans-serif';
    s.color = '#c6d4df';
    s.background = 'rgba(23, 26, 33, 0.92)';
    document.body.appendChild(cover);
  }

  // The notice of a page that does not show the program (see the top); null while none shows.
  let notice = null;

  function hideNotice() {
    if (notice) notice.remove();
    notice = null;
  }

  // `kind`: "elsewhere" or "moved". `take` asks the host for the program.
  function showNotice(kind, take) {
    hideNotice();
    // Nothing of the program's screens stays behind it: they no longer answer here.
    reset();
    lastFocus = null;
    const data = document.documentElement.dataset;
    const box = pageCover('velmora-notice');
    const s = box.style;
    s.flexDirection = 'column';
    s.gap = '20px';
    s.fontFamily = "'Segoe UI', Arial, sans-serif";
    const text = document.createElement('p');
    text.textContent = data[kind + 'Text'] || '';
    text.style.margin = '0';
    text.style.fontSize = '18px';
    text.style.fontWeight = '600';
    text.style.color = 'var(--velmora-notice-text, CanvasText)';
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = data[kind + 'Button'] || '';
    const b = button.style;
    b.padding = '10px 24px';
    b.border = 'none';
    b.borderRadius = '4px';
    b.fontFamily = 'inherit';
    b.fontSize = '14px';
    b.cursor = 'pointer';
    b.background = 'var(--velmora-notice-button, ButtonFace)';
    b.color = 'var(--velmora-notice-button-text, ButtonText)';
    button.addEventListener('click', function () {
      // One request; the tree that answers it takes the notice away.
      button.disabled = true;
      take();
    });
    box.append(text, button);
    document.body.appendChild(box);
    notice = box;
    setState(kind);
    button.focus();
  }

  // Elements that act on a click without being controls of their own (a card, a tab): Space on
  // them must not also scroll the page, as it does not on a button. Their own keydown handler
  // does the action.
  const NATIVE_CONTROLS = new Set(['BUTTON', 'INPUT', 'TEXTAREA', 'SELECT', 'A', 'SUMMARY']);
  const ACTING_ROLES = new Set(['button', 'tab', 'link', 'menuitem', 'option']);
  function keepSpaceFromScrolling(event) {
    const t = event.target;
    if (event.key !== ' ' || !(t instanceof Element) || NATIVE_CONTROLS.has(t.tagName)) return;
    if (t.isContentEditable || !ACTING_ROLES.has(t.getAttribute('role'))) return;
    event.preventDefault();
  }

  // Whether the focus last moved by the keyboard (Tab) or by a pointer: a text field's ring
  // shows for the keyboard only, as :focus-visible alone would show it for a click too.
  function trackFocusSource() {
    const root = document.documentElement;
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Tab') root.dataset.focusBy = 'keyboard';
    }, true);
    document.addEventListener('pointerdown', function () {
      root.dataset.focusBy = 'pointer';
    }, true);
  }

  function start() {
    reset();
    document.addEventListener('keydown', keepSpaceFromScrolling, true);
    document.addEventListener('keydown', keepTabInDialog, true);
    trackFocusSource();
    trackLastFocus();
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.velmora) {
      const channel = handlers.velmora;
      send = function (text) {
        channel.postMessage(text);
      };
      Object.defineProperty(window, 'velmoraApply', {
        value: apply,
        writable: false,
        configurable: false,
      });
      setState('open');
      return;
    }
    const token = new URLSearchParams(location.search).get('token') || '';
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
        '/ws?token=' + encodeURIComponent(token);
    const socket = new WebSocket(url);
    setState('connecting');
    socket.addEventListener('open', function () {
      send = function (text) {
        if (socket.readyState === WebSocket.OPEN) socket.send(text);
      };
      setState('open');
    });
    const take = function () {
      if (socket.readyState === WebSocket.OPEN) socket.send('{"host":"take"}');
    };
    socket.addEventListener('message', function (event) {
      if (typeof event.data !== 'string') return;
      if (event.data.startsWith('{')) {
        let message = null;
        try {
          message = JSON.parse(event.data);
        } catch (e) {
          return;
        }
        if (message && (message.host === 'elsewhere' || message.host === 'moved')) {
          showNotice(message.host, take);
        }
        return;
      }
      if (notice) {
        hideNotice();
        setState('open');
      }
      apply(event.data);
    });
    socket.addEventListener('close', function () {
      // A socket that never opened was refused (too many tabs): that program still runs.
      const wasOpen = send !== null;
      send = null;
      hideNotice();
      setState('closed');
      if (wasOpen) showStopped();
    });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
