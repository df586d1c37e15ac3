// The renderer's thread.  build_dist.py places this after zek.js (the
// Emscripten factory ZekModule) and ZEK_WASM_BASE64 (the module's bytes) in
// one text, which the page starts as a worker from a Blob: a page opened from
// a local folder may neither fetch a .wasm nor start a worker from a file.
//
// Requests, answered in the order they come:
//   {id, source, options, size, format}  format "rgba8" or "png"
// Answers:
//   {id, compile, render, compileMs, renderMs, image}
// `compile` and `render` are the entry layer's JSON answers; `image` (an
// ArrayBuffer, transferred) holds the pixels or the PNG file.
'use strict';

/* global ZekModule, ZEK_WASM_BASE64 */

function decodeBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

const engine = ZekModule({
  wasmBinary: decodeBase64(ZEK_WASM_BASE64),
  print: (text) => console.log(text),
  printErr: (text) => console.warn(text),
});

const encoder = new TextEncoder();
// What the scene in the module was compiled from, so that a new size or a
// PNG of the same source renders without compiling again.
let compiledKey = null;
let compileAnswer = null;

function withBytes(module, bytes, use) {
  const pointer = module._malloc(bytes.length + 1);
  if (pointer === 0) throw new Error('out of memory');
  module.HEAPU8.set(bytes, pointer);
  module.HEAPU8[pointer + bytes.length] = 0;
  try {
    return use(pointer, bytes.length);
  } finally {
    module._free(pointer);
  }
}

function compile(module, source, options) {
  const key = JSON.stringify([source, options]);
  if (key === compiledKey) return { answer: compileAnswer, ms: 0 };
  const started = performance.now();
  const answer = withBytes(module, encoder.encode(source), (sourcePointer, length) =>
    withBytes(module, encoder.encode(options.join('\n')), (optionsPointer) =>
      JSON.parse(module.UTF8ToString(module._zp_compile(sourcePointer, length, optionsPointer)))));
  compiledKey = answer.ok ? key : null;
  compileAnswer = answer;
  return { answer, ms: performance.now() - started };
}

function render(module, size, format) {
  const started = performance.now();
  const answer = JSON.parse(module.UTF8ToString(module._zp_render(size, format === 'png' ? 1 : 0)));
  let image = null;
  if (answer.ok) {
    image = module.HEAPU8.slice(answer.data, answer.data + answer.bytes).buffer;
    module._zp_release_image();
  }
  return { answer, image, ms: performance.now() - started };
}

self.onmessage = (event) => {
  const request = event.data;
  engine.then((module) => {
    const reply = { id: request.id };
    try {
      const compiled = compile(module, request.source, request.options);
      reply.compile = compiled.answer;
      reply.compileMs = compiled.ms;
      if (compiled.answer.ok) {
        const drawn = render(module, request.size, request.format);
        reply.render = drawn.answer;
        reply.renderMs = drawn.ms;
        reply.image = drawn.image;
      }
    } catch (error) {
      // A trap in the module leaves it unusable: the page starts a new worker.
      reply.crash = String(error && error.message ? error.message : error);
    }
    self.postMessage(reply, reply.image ? [reply.image] : []);
  });
};
