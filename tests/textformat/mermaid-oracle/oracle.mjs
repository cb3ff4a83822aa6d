// Parses diagram texts with the real diagram library (under a simulated
// DOM) and prints, for each file, the model the library built: type,
// configuration, vertices, edges, subgraphs and classes, or ER entities and
// relationships. Usage: node oracle.mjs FILE...
// A FILE ending in .html is a page: its pre.mermaid element is read as the
// library does in a browser (the element's HTML with entities decoded once).
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!DOCTYPE html><html><body></body></html>', { pretendToBeVisual: true });
globalThis.window = dom.window;
globalThis.document = dom.window.document;
for (const name of ['Element', 'HTMLElement', 'SVGElement', 'Node', 'DOMParser', 'XMLSerializer', 'MutationObserver']) {
  if (dom.window[name] && !globalThis[name]) globalThis[name] = dom.window[name];
}
if (!globalThis.navigator) {
  try { globalThis.navigator = dom.window.navigator; } catch (e) { /* read-only in newer runtimes */ }
}

const { default: mermaid } = await import('mermaid');
mermaid.initialize({ startOnLoad: false });

function plain(v) {
  if (v instanceof Map) return Object.fromEntries([...v.entries()].map(([k, x]) => [k, plain(x)]));
  if (v instanceof Set) return [...v].map(plain);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === 'object') {
    const o = {};
    for (const [k, x] of Object.entries(v)) {
      if (typeof x !== 'function' && k !== 'domId') o[k] = plain(x);
    }
    return o;
  }
  return v;
}

// The library's own reading of a diagram element.
function elementText(pageHtml) {
  const page = new JSDOM(pageHtml);
  const pres = page.window.document.querySelectorAll('pre.mermaid');
  if (pres.length !== 1) throw new Error('page has ' + pres.length + ' diagram elements');
  const decoder = document.createElement('div');
  const html = escape(pres[0].innerHTML).replace(/%26/g, '&').replace(/%23/g, '#').replace(/%3B/g, ';');
  decoder.innerHTML = html;
  const txt = unescape(decoder.textContent);
  return txt.trim().replace(/<br\s*\/?>/gi, '<br/>');
}

const results = {};
for (const file of process.argv.slice(2)) {
  let text = readFileSync(file, 'utf8');
  const out = { file };
  try {
    if (file.endsWith('.html')) {
      text = elementText(text);
      out.text = text;
    }
    const parsed = await mermaid.parse(text);
    out.parseType = parsed.diagramType;
    out.config = plain(parsed.config || {});
    const diagram = await mermaid.mermaidAPI.getDiagramFromText(text);
    const db = diagram.db;
    out.type = diagram.type;
    if (db.getVertices) {
      out.vertices = plain(db.getVertices());
      out.edges = plain(db.getEdges());
      out.subgraphs = plain(db.getSubGraphs());
      out.classes = plain(db.getClasses ? db.getClasses() : {});
    }
    if (db.getEntities) {
      out.entities = plain(db.getEntities());
      out.relationships = plain(db.getRelationships());
    }
    out.ok = true;
  } catch (e) {
    out.ok = false;
    out.error = String(e && e.message ? e.message : e);
  }
  results[file] = out;
}
process.stdout.write(JSON.stringify(results, null, 1) + '\n');
