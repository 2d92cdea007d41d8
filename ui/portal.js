// Shop QR code and the A4 counter poster, drawn in the browser from the upload address alone.
// Relies on the global `qrcode` of the QR library, which the page loads first.
(function () {
  'use strict';

  var DARK = '#0b0f14';
  var LIGHT = '#ffffff';
  var QUIET = 2; // quiet modules on every side
  var SANS = '"Segoe UI", Arial, sans-serif';
  var SERIF = 'Georgia, "Times New Roman", serif';

  function buildSymbol(text) {
    // Type number 0 lets the library pick the smallest version; the library's
    // default byte conversion keeps the low eight bits of each character.
    var qr = qrcode(0, 'M');
    qr.addData(String(text), 'Byte');
    qr.make();
    return qr;
  }

  function drawQr(canvas, text, size) {
    // The symbol is built before the canvas is touched, so a text that is too
    // long for any version leaves the canvas as it was.
    var qr = buildSymbol(text);
    var n = qr.getModuleCount();
    var cell = Math.floor(size / (n + 2 * QUIET));
    var side = cell * (n + 2 * QUIET);
    canvas.width = side;
    canvas.height = side;
    var ctx = canvas.getContext('2d');
    ctx.fillStyle = LIGHT;
    ctx.fillRect(0, 0, side, side);
    ctx.fillStyle = DARK;
    for (var r = 0; r < n; r++) {
      for (var c = 0; c < n; c++) {
        if (qr.isDark(r, c)) ctx.fillRect((c + QUIET) * cell, (r + QUIET) * cell, cell, cell);
      }
    }
    return canvas;
  }

  function offerDownload(canvas, name) {
    if (typeof canvas.toBlob !== 'function') return;
    canvas.toBlob(function (blob) {
      if (!blob) return;
      var href = URL.createObjectURL(blob);
      var a = document.createElement('a');
      a.href = href;
      a.download = name;
      a.hidden = true;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(function () {
        URL.revokeObjectURL(href);
      }, 2000);
    }, 'image/png');
  }

  function roundRect(ctx, x, y, w, h, r) {
    ctx.beginPath();
    ctx.moveTo(x + r, y);
    ctx.arcTo(x + w, y, x + w, y + h, r);
    ctx.arcTo(x + w, y + h, x, y + h, r);
    ctx.arcTo(x, y + h, x, y, r);
    ctx.arcTo(x, y, x + w, y, r);
    ctx.closePath();
  }

  // The largest size from 76 px down (in steps of 2, never below 20 px) at which
  // the name fits the band; a name too wide even then is drawn at 20 px anyway.
  function fitFont(ctx, text, maxWidth) {
    var size = 76;
    for (;;) {
      ctx.font = '700 ' + size + 'px ' + SANS;
      if (ctx.measureText(text).width <= maxWidth || size - 2 <= 18) return size;
      size -= 2;
    }
  }

  function buildPoster(opts) {
    var shopName = String(opts.shopName || '');
    var url = String(opts.url || '');
    var brand = String(opts.brand || '');
    var W = 1240;
    var H = 1754;
    var canvas = document.createElement('canvas');
    canvas.width = W;
    canvas.height = H;
    var ctx = canvas.getContext('2d');
    ctx.textAlign = 'center';
    ctx.textBaseline = 'alphabetic';

    ctx.fillStyle = '#FFFCF8';
    ctx.fillRect(0, 0, W, H);
    ctx.fillStyle = '#D4A762';
    ctx.fillRect(0, 0, W, 170);

    fitFont(ctx, shopName, 1080);
    ctx.fillStyle = '#0b0f14';
    ctx.fillText(shopName, 620, 108);

    ctx.font = 'italic 400 120px ' + SERIF;
    ctx.fillStyle = '#0b0f14';
    ctx.fillText('Scan to Print', 620, 360);

    ctx.font = '400 40px ' + SANS;
    ctx.fillStyle = '#6b6b6b';
    ctx.fillText('Send your file from your phone - no app needed', 620, 430);

    roundRect(ctx, 204, 464, 832, 832, 36);
    ctx.fillStyle = '#ffffff';
    ctx.fill();
    ctx.lineWidth = 14;
    ctx.strokeStyle = '#D4A762';
    ctx.stroke();

    try {
      var code = drawQr(document.createElement('canvas'), url, 760);
      if (code.width > 0) {
        ctx.imageSmoothingEnabled = false;
        ctx.drawImage(code, 240, 500, 760, 760);
        ctx.imageSmoothingEnabled = true;
      }
    } catch (e) {
      // An address too long for any QR version: the poster goes out without the code.
    }

    var xs = [W / 6, W / 2, (5 * W) / 6];
    var labels = ['Scan the QR', 'Upload your file', 'Collect your print'];
    for (var i = 0; i < 3; i++) {
      ctx.beginPath();
      ctx.arc(xs[i], 1480, 46, 0, 2 * Math.PI);
      ctx.fillStyle = '#D4A762';
      ctx.fill();
      ctx.font = '700 52px ' + SANS;
      ctx.fillStyle = '#0b0f14';
      ctx.fillText(String(i + 1), xs[i], 1498);
      ctx.font = '600 36px ' + SANS;
      ctx.fillText(labels[i], xs[i], 1590);
    }

    ctx.font = '400 28px ' + SANS;
    ctx.fillStyle = '#8a8a8a';
    ctx.fillText(url, 620, 1690);

    if (brand) {
      ctx.font = '600 28px ' + SANS;
      ctx.fillStyle = '#B98A3E';
      ctx.fillText(brand, 620, 1726);
    }
    return canvas;
  }

  function downloadPoster(opts, name) {
    offerDownload(buildPoster(opts || {}), name || 'shop-qr-poster.png');
  }

  function downloadQr(text, name) {
    var canvas;
    try {
      canvas = drawQr(document.createElement('canvas'), text, 800);
    } catch (e) {
      return;
    }
    offerDownload(canvas, name || 'shop-qr.png');
  }

  // ---- self-drawing elements of pages that embed this script ----

  function copyText(text) {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      return navigator.clipboard.writeText(text).catch(function () {
        copyWithField(text);
      });
    }
    copyWithField(text);
    return Promise.resolve();
  }

  // For windows without the asynchronous clipboard.
  function copyWithField(text) {
    var field = document.createElement('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    field.setAttribute('aria-hidden', 'true');
    field.setAttribute('tabindex', '-1');
    field.style.position = 'fixed';
    field.style.top = '-1000px';
    field.style.opacity = '0';
    var back = document.activeElement;
    document.body.appendChild(field);
    field.select();
    try {
      document.execCommand('copy');
    } catch (e) {
      // Nothing more can be done without a clipboard.
    }
    field.remove();
    if (back && typeof back.focus === 'function') back.focus();
  }

  function wireCopy(el) {
    var saved = null;
    var timer = 0;
    el.addEventListener('click', function (ev) {
      ev.preventDefault();
      copyText(el.getAttribute('data-copy') || '');
      if (saved === null) saved = Array.prototype.slice.call(el.childNodes);
      clearTimeout(timer);
      el.replaceChildren(document.createTextNode('\u2713 Copied'));
      timer = setTimeout(function () {
        el.replaceChildren.apply(el, saved);
        saved = null;
      }, 1500);
    });
  }

  function wireElements() {
    var canvases = document.querySelectorAll('canvas[data-qr]');
    for (var i = 0; i < canvases.length; i++) {
      var c = canvases[i];
      var size = parseInt(c.getAttribute('data-size'), 10);
      try {
        drawQr(c, c.getAttribute('data-qr'), size > 0 ? size : 240);
      } catch (e) {
        // Too long for a QR code: leave that canvas as it is.
      }
    }
    var copiers = document.querySelectorAll('[data-copy]');
    for (var j = 0; j < copiers.length; j++) wireCopy(copiers[j]);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', wireElements);
  } else {
    wireElements();
  }

  window.Portal = { drawQr: drawQr, downloadPoster: downloadPoster, downloadQr: downloadQr, copyText: copyText };
})();
