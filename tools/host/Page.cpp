// The live page: it shows the picture each event brings and turns clicks and mouse wheels on the
// picture's buttons, wheels and scroll bars into the host's inputs.
#include "Serve.h"

namespace kvohost
{
const char* const livePageHtml = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Benchbazaar on the MPC</title>
<style>
  body { margin: 0; background: #07080a; color: #98a2b3; font: 13px "DejaVu Sans", Verdana, sans-serif; }
  header { display: flex; justify-content: space-between; width: 1256px; padding: 6px 12px; }
  #link.lost { color: #f06a2e; }
  #screen { width: 1280px; height: 800px; }
  #screen svg { display: block; user-select: none; }
  [data-role=button][data-state=enabled], [data-role=wheel], [data-role=scroll] { cursor: pointer; }
  [data-role=button][data-state=enabled]:hover rect.box { stroke: #f2f4f7; }
</style>
</head>
<body>
<header><span>Benchbazaar: the store's screen, live from kvo-host</span><span id="link">connecting</span></header>
<main id="screen"></main>
<script>
const screen = document.getElementById('screen');
const link = document.getElementById('link');

function send(path) {
  fetch(path, { method: 'POST' });
}

// Each event carries the whole picture; the page only swaps it in.
const events = new EventSource('/events');
events.addEventListener('screen', event => {
  screen.innerHTML = event.data;
  screen.dataset.generation = event.lastEventId;
});
events.onopen = () => { link.textContent = 'live'; link.className = ''; };
events.onerror = () => { link.textContent = 'reconnecting'; link.className = 'lost'; };

function control(event, roles) {
  const item = event.target.closest('[data-param]');
  return item && roles.includes(item.dataset.role) ? item : null;
}

function query(item, extra) {
  return '?name=' + encodeURIComponent(item.dataset.param) + extra;
}

screen.addEventListener('click', event => {
  const item = control(event, ['button', 'wheel', 'scroll']);
  if (!item)
    return;
  const box = item.querySelector('rect.box').getBoundingClientRect();
  const below = (event.clientY - box.top) / box.height;
  if (item.dataset.role === 'button' && item.dataset.state === 'enabled')
    send('/press' + query(item, ''));
  else if (item.dataset.role === 'wheel')
    send('/wheel' + query(item, '&steps=' + (below < 0.5 ? -1 : 1)));
  else if (item.dataset.role === 'scroll')
    send('/scroll' + query(item, '&position=' + (1 - below).toFixed(3)));
});

screen.addEventListener('wheel', event => {
  const item = control(event, ['wheel', 'scroll']);
  if (!item || event.deltaY === 0)
    return;
  event.preventDefault();
  const steps = Math.sign(event.deltaY);
  if (item.dataset.role === 'wheel')
    send('/wheel' + query(item, '&steps=' + steps));
  else
    send('/scroll' + query(item, '&position=' + Math.min(1, Math.max(0, parseFloat(item.dataset.value) - 0.2 * steps)).toFixed(3)));
}, { passive: false });
</script>
</body>
</html>
)page";
} // namespace kvohost
