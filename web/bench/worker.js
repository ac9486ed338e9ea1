// bench/page.html's measurement in a Web Worker, where the page decodes.
import { loadTolvo } from '/tolvo.js';
import { measure } from '/bench/measure.js';

onmessage = async (e) => {
  try {
    const get = async (name) => new Uint8Array(await (await fetch(`/files/${name}`)).arrayBuffer());
    const pcm = (await get('track.wav')).subarray(44);
    postMessage(measure(await loadTolvo(), pcm, await get('track.tvo'), { runs: e.data }));
  } catch (err) {
    postMessage({ error: err.message });
  }
};
