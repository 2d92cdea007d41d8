// The chime for new orders and the flip of double-sided prints, and the switch that silences it
// (kept in local storage under agentSound).
import { $ } from './dom.js';

const SOUND_KEY = 'agentSound';
let audioCtx = null;

export function loadSound() {
  let v = null;
  try {
    v = window.localStorage.getItem(SOUND_KEY);
  } catch {
    v = null;
  }
  $('soundOn').checked = v !== '0';
  $('soundOn').addEventListener('change', () => {
    try {
      window.localStorage.setItem(SOUND_KEY, $('soundOn').checked ? '1' : '0');
    } catch {
      // Storage switched off: the choice lasts for this window only.
    }
  });
}

export function chime() {
  if (!$('soundOn').checked) return;
  try {
    if (!audioCtx) {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return;
      audioCtx = new Ctx();
    }
    if (audioCtx.state === 'suspended' && typeof audioCtx.resume === 'function') {
      const p = audioCtx.resume();
      if (p && typeof p.catch === 'function') p.catch(() => {});
    }
    const t0 = audioCtx.currentTime;
    for (const [freq, at] of [
      [784, 0],
      [1046, 0.18],
    ]) {
      const t = t0 + at;
      const osc = audioCtx.createOscillator();
      const gain = audioCtx.createGain();
      osc.type = 'sine';
      osc.frequency.setValueAtTime(freq, t);
      gain.gain.setValueAtTime(0.0001, t);
      gain.gain.exponentialRampToValueAtTime(0.25, t + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.35);
      osc.connect(gain);
      gain.connect(audioCtx.destination);
      osc.start(t);
      osc.stop(t + 0.4);
    }
  } catch {
    // No sound is better than a broken window.
  }
}
