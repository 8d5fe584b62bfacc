// The live page: it shows the picture each event brings and turns clicks, mouse wheels and keys on
// the picture's buttons, wheels and scroll bars into the host's inputs. Each picture updates only
// the items that changed, so focus and a screen reader's place survive the store's redraws.
#include "Serve.h"

namespace kvohost
{
// Holds the page's markup, style and script as one raw string. Each picture is merged into the one
// svg already on the page rather than replacing it. Top-level items are keyed as role:parameter#n,
// or tag#n when there is no parameter. Items whose stored outerHTML is unchanged are left alone,
// and dress then gives the controls roles, names and tab stops. Inputs go out as POSTs to /press,
// /wheel and /scroll with the token header. A click on a wheel's upper half turns it by -1. Scroll
// positions are clamped to 0..1, with 1 at the top: a click a quarter of the way down sends 0.750.
const char* const livePageHtml = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Benchbazaar on the MPC</title>
<style>
  body { margin: 0; background: #07080a; color: #98a2b3; font: 13px "DejaVu Sans", Verdana, sans-serif; }
  header { display: flex; gap: 24px; width: 1256px; padding: 6px 12px; }
  header h1 { font-size: 13px; font-weight: normal; margin: 0; flex: 1; }
  #link.lost, #notice { color: #f06a2e; }
  #screen { width: 1280px; height: 800px; }
  #screen svg { display: block; user-select: none; }
  [data-role=button][data-state=enabled], [data-role=wheel], [data-role=scroll] { cursor: pointer; }
  [data-role=button][data-state=enabled]:hover rect.box { stroke: #f2f4f7; }
  #screen [tabindex="0"]:focus { outline: none; }
  #screen [tabindex="0"]:focus rect.box { stroke: #ffd27a; stroke-width: 3px; }
</style>
</head>
<body>
<header><h1>Benchbazaar: the store's screen, live from kvo-host</h1><span id="notice" role="alert"></span><span id="link" role="status">connecting</span></header>
<main id="screen" aria-label="The store's screen"></main>
<script>
'use strict';
// Written by kvo-host for this run: presses carry it, and the server refuses those without it.
const token = '@TOKEN@';
const screen = document.getElementById('screen');
const link = document.getElementById('link');
const notice = document.getElementById('notice');
const controlRoles = { button: 'button', wheel: 'spinbutton', scroll: 'scrollbar' };
const fixedNames = { catalogWheel: 'Catalog wheel', kitWheel: 'Drum kit wheel', catalogScroll: 'Catalog scroll bar', kitScroll: 'Drum kit scroll bar' };

function announce(text) {
  // The same refusal twice is still news: the alert region hears a changed text.
  notice.textContent = notice.textContent === text ? text + '\u00a0' : text;
}

function nameOf(item) {
  return item.getAttribute('aria-label') || item.dataset.param;
}

async function send(path, item) {
  try {
    const response = await fetch(path, { method: 'POST', headers: { 'X-Kvo-Token': token } });
    if (!response.ok)
      announce(nameOf(item) + ' was not taken: ' + (await response.text()).trim());
  } catch (error) {
    announce(nameOf(item) + ' was not taken: kvo-host cannot be reached');
  }
}

function query(item, extra) {
  return '?name=' + encodeURIComponent(item.dataset.param) + extra;
}

function press(item) {
  if (item.dataset.state === 'disabled')
    announce(nameOf(item) + ' is not offered now');
  else
    send('/press' + query(item, ''), item);
}

function turn(item, steps) {
  send('/wheel' + query(item, '&steps=' + steps), item);
}

function scrollTo(item, position) {
  send('/scroll' + query(item, '&position=' + Math.min(1, Math.max(0, position)).toFixed(3)), item);
}

// ---- drawing: the picture's top-level items, matched by role, parameter and order

function keyOf(node, seen) {
  const base = node.dataset && node.dataset.param ? node.dataset.role + ':' + node.dataset.param : node.tagName;
  const count = seen.get(base) || 0;
  seen.set(base, count + 1);
  return base + '#' + count;
}

// The attributes the page adds itself stay, so a focused item keeps its focus.
function ours(name) {
  return name === 'tabindex' || name === 'role' || name.startsWith('aria-');
}

function copyAttributes(from, to) {
  for (const attribute of Array.from(to.attributes))
    if (!from.hasAttribute(attribute.name) && !ours(attribute.name))
      to.removeAttribute(attribute.name);
  for (const attribute of Array.from(from.attributes))
    if (to.getAttribute(attribute.name) !== attribute.value)
      to.setAttribute(attribute.name, attribute.value);
}

function boxOf(item) {
  const box = item.querySelector('rect.box');
  return box ? ['x', 'y', 'width', 'height'].map(k => parseFloat(box.getAttribute(k))) : null;
}

function inside(a, b) {
  return a && b && a[0] >= b[0] && a[1] >= b[1] && a[0] + a[2] <= b[0] + b[2] && a[1] + a[3] <= b[1] + b[3];
}

// Roles, names and focus for the controls: a tile's name is the labels drawn on it, after it.
function dress(svg) {
  const labels = Array.from(svg.querySelectorAll('[data-role=label]')).map(l => [boxOf(l), l.textContent.trim(), l]).filter(l => l[1]);
  const shades = Array.from(svg.querySelectorAll('rect.shade'));
  for (const item of svg.querySelectorAll('[data-role=button],[data-role=wheel],[data-role=scroll]')) {
    const box = boxOf(item);
    // Under an overlay's shade a touch lands on the overlay, so the keys skip what it covers.
    const covered = shades.some(shade => (shade.compareDocumentPosition(item) & Node.DOCUMENT_POSITION_PRECEDING)
      && inside(box, ['x', 'y', 'width', 'height'].map(k => parseFloat(shade.getAttribute(k)))));
    const role = item.dataset.role;
    const own = item.textContent.trim();
    const name = fixedNames[item.dataset.param] || own || labels.filter(l => inside(l[0], box) && (item.compareDocumentPosition(l[2]) & Node.DOCUMENT_POSITION_FOLLOWING)).map(l => l[1]).join(', ') || item.dataset.param;
    const wanted = {
      role: controlRoles[role], tabindex: covered ? '-1' : '0', 'aria-label': name,
      'aria-hidden': covered ? 'true' : null,
      'aria-disabled': role === 'button' && item.dataset.state === 'disabled' ? 'true' : null,
      'aria-valuenow': role === 'scroll' ? String(Math.round(parseFloat(item.dataset.value) * 100)) : null,
      'aria-valuemin': role === 'scroll' ? '0' : null, 'aria-valuemax': role === 'scroll' ? '100' : null,
      'aria-orientation': role === 'scroll' ? 'vertical' : null,
    };
    for (const [attribute, value] of Object.entries(wanted))
      if (value === null)
        item.removeAttribute(attribute);
      else if (item.getAttribute(attribute) !== value)
        item.setAttribute(attribute, value);
  }
}

function show(text, generation) {
  const fresh = new DOMParser().parseFromString(text, 'image/svg+xml').documentElement;
  if (fresh.nodeName !== 'svg')
    return;
  let svg = screen.querySelector('svg');
  if (!svg) {
    svg = document.importNode(fresh, false);
    svg.setAttribute('role', 'group');
    screen.appendChild(svg);
  }
  copyAttributes(fresh, svg);
  const focused = document.activeElement && svg.contains(document.activeElement) ? document.activeElement.kvoKey : null;
  const old = new Map(Array.from(svg.children, node => [node.kvoKey, node]));
  const seen = new Map();
  let previous = null;
  for (const child of Array.from(fresh.children)) {
    const key = keyOf(child, seen);
    const source = child.outerHTML;
    let node = old.get(key);
    if (node) {
      old.delete(key);
      if (node.kvoSource !== source) {
        copyAttributes(child, node);
        node.replaceChildren(...Array.from(child.childNodes, c => document.importNode(c, true)));
      }
    } else {
      node = document.importNode(child, true);
      node.kvoKey = key;
    }
    node.kvoSource = source;
    const next = previous ? previous.nextElementSibling : svg.firstElementChild;
    if (next !== node)
      svg.insertBefore(node, next);
    previous = node;
  }
  for (const node of old.values())
    node.remove();
  dress(svg);
  // An item that had to move in the order lost its focus on the way: give it back.
  if (focused && !svg.contains(document.activeElement))
    for (const node of svg.children)
      if (node.kvoKey === focused && node.getAttribute('tabindex') === '0')
        node.focus({ preventScroll: true });
  screen.dataset.generation = generation;
}

function connection(state) {
  const words = { live: 'live', reconnecting: 'reconnecting', refused: 'refused: too many live views are open' };
  link.textContent = words[state] || state;
  link.className = state === 'live' ? '' : 'lost';
}

// One stream for all of a browser's pages of this store: a browser opens only six connections to
// a host, and a stream per tab would leave none for the presses.
function listen() {
  if (window.SharedWorker) {
    try {
      const worker = new SharedWorker('/events.js?token=' + token);
      worker.port.onmessage = message => message.data.kind === 'screen' ? show(message.data.svg, message.data.id) : connection(message.data.state);
      worker.port.start();
      addEventListener('pagehide', () => worker.port.postMessage('bye'));
      return;
    } catch (error) {
    }
  }
  const events = new EventSource('/events?token=' + token);
  events.addEventListener('screen', event => show(event.data, event.lastEventId));
  events.onopen = () => connection('live');
  events.onerror = () => connection('reconnecting');
}

function control(event, roles) {
  const item = event.target.closest && event.target.closest('[data-param]');
  return item && roles.includes(item.dataset.role) ? item : null;
}

screen.addEventListener('click', event => {
  const item = control(event, ['button', 'wheel', 'scroll']);
  if (!item)
    return;
  const box = item.querySelector('rect.box').getBoundingClientRect();
  const below = (event.clientY - box.top) / box.height;
  if (item.dataset.role === 'button')
    press(item);
  else if (item.dataset.role === 'wheel')
    turn(item, below < 0.5 ? -1 : 1);
  else
    scrollTo(item, 1 - below);
});

screen.addEventListener('wheel', event => {
  const item = control(event, ['wheel', 'scroll']);
  if (!item || event.deltaY === 0)
    return;
  event.preventDefault();
  const steps = Math.sign(event.deltaY);
  if (item.dataset.role === 'wheel')
    turn(item, steps);
  else
    scrollTo(item, parseFloat(item.dataset.value) - 0.2 * steps);
}, { passive: false });

screen.addEventListener('keydown', event => {
  const item = control(event, ['button', 'wheel', 'scroll']);
  if (!item || event.altKey || event.ctrlKey || event.metaKey)
    return;
  const role = item.dataset.role, key = event.key;
  const steps = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1, PageDown: 6, PageUp: -6 }[key];
  const value = parseFloat(item.dataset.value);
  // A scroll bar's value 1 is the top.
  const position = { ArrowUp: value + 0.1, ArrowDown: value - 0.1, PageUp: value + 0.5, PageDown: value - 0.5, Home: 1, End: 0 }[key];
  if (role === 'button' && (key === 'Enter' || key === ' '))
    press(item);
  else if (role === 'wheel' && steps)
    turn(item, steps);
  else if (role === 'scroll' && position !== undefined)
    scrollTo(item, position);
  else
    return;
  event.preventDefault();
});

listen();
</script>
</body>
</html>
)page";

// The shared worker behind every page of one browser: it holds the only stream and hands each
// picture and the connection's state to every page, the latest at once to a page that joins.
const char* const liveWorkerJs = R"worker('use strict';
const ports = new Set();
let latest = null, state = 'connecting';

function tell(message) {
  for (const port of ports)
    port.postMessage(message);
}

function connect() {
  const events = new EventSource('/events' + location.search);
  events.addEventListener('screen', event => {
    latest = { kind: 'screen', svg: event.data, id: event.lastEventId };
    tell(latest);
  });
  events.onopen = () => tell({ kind: 'state', state: state = 'live' });
  events.onerror = () => {
    // A refused stream (too many views) is not retried by the browser: try again later.
    const closed = events.readyState === EventSource.CLOSED;
    tell({ kind: 'state', state: state = closed ? 'refused' : 'reconnecting' });
    if (closed)
      setTimeout(connect, 3000);
  };
}

onconnect = event => {
  const port = event.ports[0];
  ports.add(port);
  port.onmessage = message => { if (message.data === 'bye') ports.delete(port); };
  port.postMessage({ kind: 'state', state });
  if (latest)
    port.postMessage(latest);
};

connect();
)worker";
} // namespace kvohost
