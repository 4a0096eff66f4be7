/*
 * Holds the browser's side of the tool as three string literals: the page, its style sheet and its
 * script. The page is a frame of empty boxes, which the script fills from the JSON API:
 * /api/children for the tree, /api/comp and /api/read for the selected component, /api/sheet for
 * the wiring. Live values arrive over the event stream /api/events, and the script posts to
 * /api/watch which slots are on screen. The three texts depend on each other through element ids,
 * class names and row heights, so a change in one often needs a change in another.
 */
#include "WebPage.h"

namespace vynweb {

// The script finds its places by element id, such as "tree", "slotsInner" or "sheetTitle". If one
// is renamed only here, getElementById() gives null and the function that uses it throws. The
// script element stands last in the body because the script looks up the token field and sets
// handlers as soon as it runs, so those elements must exist by then. The returned pointer leads to
// a string literal: it stays valid as long as the program runs, and the caller must not free or
// change it.
const char* pageHtml() {
  // The text starts right after the parenthesis so that the doctype is the first thing the browser
  // sees, and it ends at the first closing parenthesis followed by HTML and a quote. Everything
  // between is sent as it stands, notes included. The tree and the slot table are each two boxes:
  // the outer one scrolls, and the script gives the inner one the height of all rows, so the
  // scroll bar is right although few rows exist. Style and script are linked, not written inline;
  // the script's own note says that the page's policy refuses style attributes.
  return R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>vynweb</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/app.css"></head>
<body>
<header><b>vynweb</b> <span id="status">connecting</span>
<label>token <input id="token" type="password" size="34" autocomplete="off"></label></header>
<main>
<nav><input id="search" type="search" placeholder="search names or a path such as Plant/k">
<div id="tree" class="scroll"><div id="treeInner"></div></div></nav>
<section id="detail">
<h2 id="title">select a component</h2><div id="msg"></div>
<div id="links"></div>
<div id="slots" class="scroll"><div id="slotsInner"></div></div>
<h3 id="sheetTitle"></h3><div id="sheet"></div>
</section></main>
<script src="/app.js"></script>
</body></html>
)HTML";
}

// Row heights are written twice, here and in the script, and must agree: "#tree .row" is 20px high
// for ROW = 20, and ".srow" is 24px for SROW = 24. The script places each row by its index, so
// tree row 10 stands at 200px, and slot row 0 at 24px, below the heading. If only one side is
// changed, rows overlap or leave gaps, and the script draws the wrong part of the list for a
// scroll position. The rows are placed absolutely, and "position:relative" on ".scroll" makes them
// count from their own box.
const char* pageStyle() {
  // The height limit on "#slots" also bounds the work: the script draws and subscribes only the
  // rows that fit the box, so at 240px and scrolled to the top it draws at most 240 / 24 + 6 = 16.
  // The six grid columns match the six spans drawSlots() puts into each row, so a new column is
  // needed in both places. The heading sticks to the top, and its z-index keeps it above the rows
  // scrolled under it. Long cells are cut with an ellipsis, so the script gives the slot name a
  // title with the full text.
  return R"CSS(body{margin:0;font:13px sans-serif;color:#222}
header{padding:6px 10px;background:#234;color:#fff;display:flex;gap:16px;align-items:center}
header label{margin-left:auto}
main{display:flex;height:calc(100vh - 34px)}
nav{width:300px;border-right:1px solid #ccc;display:flex;flex-direction:column}
#search{margin:6px;padding:4px}
.scroll{overflow:auto;position:relative;flex:1}
#tree .row{position:absolute;left:0;right:0;height:20px;line-height:20px;white-space:nowrap;cursor:pointer;padding-left:4px}
#tree .row:hover{background:#eef}
#tree .sel{background:#cde}
.tw{display:inline-block;width:14px;color:#777}
.ty{color:#888;font-size:11px}
#detail{flex:1;padding:8px 12px;display:flex;flex-direction:column;min-width:0;overflow:auto}
#slots{max-height:45vh;min-height:120px;border:1px solid #ddd}
.srow{position:absolute;left:0;right:0;height:24px;display:grid;grid-template-columns:40px 160px 110px 200px 130px 1fr;align-items:center;border-bottom:1px solid #f0f0f0}
.srow.head{font-weight:bold;background:#f6f6f6;position:sticky;top:0;z-index:1}
.srow span{overflow:hidden;text-overflow:ellipsis;white-space:nowrap;padding:0 4px}
.chg{background:#ffe58a;transition:background 0s}
.val{transition:background 1s}
.bits{color:#b00;font-size:11px}
.ok{color:#070;font-size:11px}
#links a,#sheet a{color:#036;cursor:pointer;text-decoration:underline}
#msg{color:#b00;min-height:16px}
#sheet svg{border:1px solid #ddd;background:#fcfcfc}
#sheet rect{fill:#eef3ff;stroke:#678}
#sheet line{stroke:#c60;stroke-width:1.5}
#sheet text{font-size:11px}
#sheet g{cursor:pointer}
)CSS";
}

// At its start the script enters the App as node 0, loads its children, opens the event stream and
// selects the component in the address, "#12" being component 12 and no hash the App. select()
// changes `selected` and `comp` only after both answers have come, so a failed request leaves the
// old component shown. drawSlots() rebuilds `cells` for the rows on screen, then watchShown()
// waits 50 ms, so that a burst of scrolling posts one list, which replaces the stream's earlier
// one. Each live value is kept in `last`, even when its row is not drawn.
const char* pageScript() {
  return R"JS('use strict';
const $ = id => document.getElementById(id);
const ROW = 20, SROW = 24;
const nodes = new Map();   // id -> {id,name,type,children(count),parent,kids:[ids]|null,open,depth}
let selected = null, comp = null, stream = 0, es = null;
const cells = new Map();   // "c.s" -> value cell of a shown slot row
const last = new Map();    // "c.s" -> last value event
const tok = $('token');
tok.value = sessionStorage.getItem('vynToken') || '';
tok.oninput = () => sessionStorage.setItem('vynToken', tok.value);

async function api(path, body) {
  const opt = body === undefined ? {} : {method: 'POST', body: JSON.stringify(body),
    headers: {'Content-Type': 'application/json', 'X-Vyn-Token': tok.value}};
  const r = await fetch(path, opt);
  const j = await r.json().catch(() => ({error: 'HTTP ' + r.status}));
  if (!r.ok) throw new Error(j.error || ('HTTP ' + r.status));
  return j;
}
function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  // Styles through the CSSOM: the page's policy refuses style attributes.
  for (const k in attrs || {}) { if (k === 'style') e.style.cssText = attrs[k]; else e.setAttribute(k, attrs[k]); }
  for (const k of kids) e.append(k);
  return e;
}
function say(t) { $('msg').textContent = t || ''; }

// ---- tree: loaded on demand, drawn only where it is visible -----------------
async function loadKids(id) {
  const n = nodes.get(id);
  const j = await api('/api/children?id=' + id);
  n.kids = j.children.map(c => {
    const old = nodes.get(c.id);
    nodes.set(c.id, {id: c.id, name: c.name, type: c.type, children: c.children, parent: id,
      kids: old ? old.kids : null, open: old ? old.open : false, depth: n.depth + 1});
    return c.id;
  });
}
// Every folder whose children were loaded, loaded again (after the
// engine came back).
async function reloadTree() {
  for (const n of [...nodes.values()].filter(n => n.kids !== null)) {
    try { await loadKids(n.id); } catch (e) { n.kids = null; n.open = false; }
  }
  drawTree();
}
function visibleRows() {
  const q = $('search').value.trim().toLowerCase();
  const out = [];
  if (q) {
    for (const n of nodes.values()) if (n.name.toLowerCase().includes(q)) out.push({n, depth: 0, path: true});
    return out;
  }
  const walk = id => {
    const n = nodes.get(id);
    out.push({n, depth: n.depth});
    if (n.open && n.kids) for (const k of n.kids) walk(k);
  };
  walk(0);
  return out;
}
function pathOf(n) {
  const names = [];
  for (let x = n; x && x.id !== 0; x = nodes.get(x.parent)) names.unshift(x.name);
  return names.join('/') || '.';
}
let rows = [];
function drawTree() {
  rows = visibleRows();
  const box = $('tree'), inner = $('treeInner');
  inner.style.height = rows.length * ROW + 'px';
  const first = Math.max(0, Math.floor(box.scrollTop / ROW) - 5);
  const lastRow = Math.min(rows.length, first + Math.ceil(box.clientHeight / ROW) + 10);
  inner.textContent = '';
  for (let i = first; i < lastRow; i++) {
    const {n, depth, path} = rows[i];
    const tw = el('span', {class: 'tw'}, n.children ? (n.open ? '\u25be' : '\u25b8') : '');
    tw.onclick = e => { e.stopPropagation(); toggle(n); };
    const r = el('div', {class: 'row' + (selected === n.id ? ' sel' : ''), style: `top:${i * ROW}px;padding-left:${4 + depth * 14}px`,
      'data-id': n.id}, tw, path ? pathOf(n) : n.name, ' ', el('span', {class: 'ty'}, n.type));
    r.onclick = () => select(n.id);
    inner.append(r);
  }
}
async function toggle(n) {
  if (!n.open && !n.kids) await loadKids(n.id).catch(e => say(e.message));
  n.open = !n.open;
  drawTree();
}
$('tree').onscroll = drawTree;
window.onresize = () => { drawTree(); drawSlots(); };
$('search').oninput = async () => {
  const q = $('search').value.trim();
  if (q.includes('/')) {
    try { const j = await api('/api/resolve?path=' + encodeURIComponent(q)); await reveal(j.id); } catch (e) { /* not a path */ }
  }
  drawTree();
};
// Loads the chain from the App to `id` so that it can be shown in the tree.
async function reveal(id) {
  if (nodes.has(id)) return;
  // From the App down, each name looked up among its parent's children.
  const c = await api('/api/comp?id=' + id);
  const names = c.path === '.' ? [] : c.path.split('/');
  let at = 0;
  for (const name of names) {
    const n = nodes.get(at);
    const find = () => n.kids.map(k => nodes.get(k)).find(k => k.name === name);
    // Children loaded earlier may be out of date: the tree changes under the page.
    if (!n.kids || !find()) await loadKids(at);
    n.open = true;
    const next = find();
    if (!next) return;
    at = next.id;
  }
}

// ---- the selected component: its slots, links and wiring sheet ---------------
async function select(id) {
  try {
    await reveal(id);
    const [c, v] = await Promise.all([api('/api/comp?id=' + id), api('/api/read?id=' + id)]);
    selected = id; comp = c;
    for (const x of v.values) last.set(id + '.' + x.s, x);
    history.replaceState(null, '', '#' + id);
    $('title').textContent = (c.path === '.' ? 'App' : c.path) + '  (' + c.id + ')  ' + c.type;
    say(c.known ? '' : 'the engine\'s catalog does not describe this type');
    drawLinks();
    $('slots').scrollTop = 0;
    drawSlots();
    drawTree();
    const n = nodes.get(id);
    const folder = n && n.children ? id : (n ? n.parent : 0);
    drawSheet(folder === undefined ? 0 : folder, folder === id);
  } catch (e) { say(e.message); }
}
function linkA(id, path, slot) {
  const a = el('a', {}, (path === '.' ? 'App' : path) + ' ' + slot);
  a.onclick = () => select(id);
  return a;
}
function drawLinks() {
  const box = $('links');
  box.textContent = '';
  if (!comp.links) { box.append('this engine cannot list links'); return; }
  for (const l of comp.links.in) box.append(el('div', {class: 'lin'}, l.toSlot + ' \u2190 ', linkA(l.from, l.fromPath, l.fromSlot)));
  for (const l of comp.links.out) box.append(el('div', {class: 'lout'}, l.fromSlot + ' \u2192 ', linkA(l.to, l.toPath, l.toSlot)));
}
function showValue(cell, x) {
  cell.textContent = '';
  if (!x) return;
  // An enumeration's value shows by name, with its number, as vynctl shows it.
  const names = cell.slotInfo && (cell.slotInfo.enum || enumOf(cell.slotInfo.enumFrom));
  const named = names && typeof x.v !== 'boolean' && x.v !== '' && names.find(([, v]) => v === Number(x.v));
  cell.append(named ? named[0] + ' (' + x.v + ')' : String(x.v), ' ');
  if (x.st !== undefined) cell.append(el('span', {class: x.st ? 'bits' : 'ok'}, '{' + (x.st ? x.bits.join(',') : 'ok') + '}'));
}
const BOOL = new Set([1, 8]), NUM = new Set([2, 3, 4, 5, 6, 7, 9, 10, 11]);
// The names of an enumeration held in the text slot `name` of the shown
// component ("off,heat,cool" or "{a=0,b=2}"), as [name, value] pairs.
function enumOf(name) {
  const ref = name && comp.slots.find(x => x.name === name);
  const x = ref && last.get(comp.id + '.' + ref.id);
  if (!x || typeof x.v !== 'string') return null;
  const list = [];
  let next = 0;
  for (const item of x.v.trim().replace(/^\{|\}$/g, '').split(',')) {
    const [n, v] = item.split('=').map(t => t.trim());
    if (!n) return null;
    const value = v === undefined ? next : Number(v);
    if (!Number.isInteger(value)) return null;
    list.push([n, value]);
    next = value + 1;
  }
  return list.length ? list : null;
}
function editor(s) {
  if (s.action) {
    const arg = s.typeId ? el('input', {size: 8}) : null;
    const b = el('button', {class: 'invoke'}, s.name);
    b.onclick = () => api('/api/invoke', arg ? {id: comp.id, slot: s.id, value: arg.value} : {id: comp.id, slot: s.id})
      .then(() => say(s.name + ': invoked'), e => say(e.message));
    return arg ? el('span', {}, arg, b) : b;
  }
  if (s.readonly) return '';
  let input;
  const names = s.enum || enumOf(s.enumFrom);
  if (names) {
    input = el('select', {});
    for (const [n, v] of names) input.append(el('option', {value: String(v)}, n + ' (' + v + ')'));
    const x = last.get(comp.id + '.' + s.id);
    if (x) input.value = String(x.v);
  } else if (BOOL.has(s.typeId)) input = el('input', {type: 'checkbox'});
  else if (NUM.has(s.typeId)) {
    input = el('input', {type: 'number', step: 'any', style: 'width:90px'});
    if (s.facets.min !== undefined) input.min = s.facets.min;
    if (s.facets.max !== undefined) input.max = s.facets.max;
  } else input = el('input', {size: 12});
  input.className = 'edit';
  const x = last.get(comp.id + '.' + s.id);
  if (x && input.type === 'checkbox') input.checked = x.v === true;
  const b = el('button', {class: 'set'}, 'set');
  const send = () => {
    const value = input.type === 'checkbox' ? String(input.checked) : input.value;
    api('/api/write', {id: comp.id, slot: s.id, value}).then(() => say(''), e => say(s.name + ': ' + e.message));
  };
  b.onclick = send;
  if (input.type === 'checkbox' || input.tagName === 'SELECT') input.onchange = send;
  return el('span', {}, input, input.type === 'checkbox' || input.tagName === 'SELECT' ? '' : b);
}
function drawSlots() {
  const box = $('slots'), inner = $('slotsInner');
  inner.textContent = '';
  cells.clear();
  if (!comp) return;
  const list = comp.slots;
  inner.style.height = (list.length + 1) * SROW + 'px';
  inner.append(el('div', {class: 'srow head'}, ...['id', 'slot', 'type', 'value', 'unit', 'set / invoke'].map(t => el('span', {}, t))));
  const first = Math.max(0, Math.floor(box.scrollTop / SROW) - 3);
  const end = Math.min(list.length, first + Math.ceil(box.clientHeight / SROW) + 6);
  for (let i = first; i < end; i++) {
    const s = list[i];
    const key = comp.id + '.' + s.id;
    const v = el('span', {class: 'val', 'data-slot': s.name});
    v.slotInfo = s;
    if (!s.action) { showValue(v, last.get(key)); cells.set(key, v); }
    const unit = s.unit === null ? '' : String(s.unit);
    inner.append(el('div', {class: 'srow', style: `top:${(i + 1) * SROW}px`}, el('span', {}, String(s.id)),
      el('span', {title: s.name}, s.name), el('span', {}, s.type), v, el('span', {}, unit), el('span', {}, editor(s))));
  }
  watchShown();
}
$('slots').onscroll = () => drawSlots();

let sheetOf = -1;
async function drawSheet(folder, fresh) {
  // The sheet of the folder already shown stays while its blocks are
  // selected; selecting the folder itself draws it anew.
  if (folder === sheetOf && !fresh) return;
  sheetOf = folder;
  const box = $('sheet');
  try {
    const j = await api('/api/sheet?id=' + folder);
    const f = nodes.get(folder);
    $('sheetTitle').textContent = 'wiring of ' + (f ? (folder === 0 ? 'App' : pathOf(f)) : folder);
    const W = 150, H = 34, GX = 210, GY = 60, cols = Math.max(1, Math.ceil(Math.sqrt(j.nodes.length)));
    const pos = new Map();
    j.nodes.forEach((n, i) => pos.set(n.id, [20 + (i % cols) * GX, 20 + Math.floor(i / cols) * GY]));
    const rowsN = Math.ceil(j.nodes.length / cols);
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('width', 40 + cols * GX); svg.setAttribute('height', 40 + rowsN * GY);
    const mk = (t, a, txt) => { const e = document.createElementNS(ns, t); for (const k in a) e.setAttribute(k, a[k]); if (txt) e.textContent = txt; return e; };
    for (const l of j.links) {
      const a = pos.get(l.from), b = pos.get(l.to);
      if (!a || !b) continue;
      const line = mk('line', {x1: a[0] + W, y1: a[1] + H / 2, x2: b[0], y2: b[1] + H / 2, 'data-link': l.fromPath + '.' + l.fromSlot + '>' + l.toPath + '.' + l.toSlot});
      line.append(mk('title', {}, l.fromPath + ' ' + l.fromSlot + ' \u2192 ' + l.toPath + ' ' + l.toSlot));
      svg.append(line);
    }
    for (const n of j.nodes) {
      const [x, y] = pos.get(n.id);
      const g = mk('g', {'data-id': n.id});
      g.append(mk('rect', {x, y, width: W, height: H, rx: 4}), mk('text', {x: x + 6, y: y + 14}, n.name),
        mk('text', {x: x + 6, y: y + 28, fill: '#777'}, n.type.split('::')[1] || n.type));
      g.onclick = () => select(n.id);
      svg.append(g);
    }
    box.textContent = '';
    box.append(svg);
  } catch (e) { box.textContent = e.message; sheetOf = -1; }
}

// ---- live values: only the slot rows on screen are subscribed ----------------
let watchTimer = 0;
function watchShown() {
  clearTimeout(watchTimer);
  watchTimer = setTimeout(() => {
    if (!stream) return;
    const slots = [...cells.keys()].map(k => k.split('.').map(Number));
    api('/api/watch', {stream, slots}).catch(e => say('live values: ' + e.message));
  }, 50);
}
function connect() {
  es = new EventSource('/api/events');
  let wasOffline = false;
  es.addEventListener('stream', e => {
    stream = JSON.parse(e.data).id;
    watchShown();
  });
  // The engine's state: offline while vynweb reconnects; once it is back
  // the tree and the shown component are loaded again, since the
  // application may have changed meanwhile.
  es.addEventListener('engine', e => {
    const online = JSON.parse(e.data).online;
    $('status').textContent = online ? 'live' : 'engine offline';
    if (!online) { wasOffline = true; return; }
    if (!wasOffline) return;
    wasOffline = false;
    say('');
    reloadTree().then(() => { if (selected !== null) select(selected); });
  });
  es.addEventListener('values', e => {
    for (const x of JSON.parse(e.data)) {
      const key = x.c + '.' + x.s;
      const old = last.get(key);
      last.set(key, x);
      const cell = cells.get(key);
      if (!cell) continue;
      showValue(cell, x);
      if (old && (old.v !== x.v || old.st !== x.st)) {
        cell.classList.add('chg');
        setTimeout(() => cell.classList.remove('chg'), 700);
      }
    }
  });
  es.onerror = () => { $('status').textContent = 'reconnecting'; stream = 0; wasOffline = true; };
}

(async () => {
  nodes.set(0, {id: 0, name: 'App', type: 'core.sys::App', children: 1, parent: undefined, kids: null, open: true, depth: 0});
  try { await loadKids(0); } catch (e) { say(e.message); }
  drawTree();
  connect();
  window.onhashchange = () => { const id = Number(location.hash.slice(1)); if (Number.isInteger(id)) select(id); };
  const want = Number(location.hash.slice(1));
  select(Number.isInteger(want) && location.hash ? want : 0);
})();
)JS";
}

}  // namespace vynweb
