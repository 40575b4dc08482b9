// Helpers shared by every form page. The forms work without this script;
// it only adds conveniences, which stay hidden until it runs.
(function () {
  "use strict";

  var STORE_PREFIX = "qp-console:";

  function pad(n, width) {
    var s = String(n);
    while (s.length < width) s = "0" + s;
    return s;
  }

  function randomDigits(count) {
    var out = "";
    var cryptoObj = window.crypto || window.msCrypto;
    if (cryptoObj && cryptoObj.getRandomValues) {
      var buf = new Uint32Array(count);
      cryptoObj.getRandomValues(buf);
      for (var i = 0; i < count; i++) out += String(buf[i] % 10);
      return out;
    }
    for (var j = 0; j < count; j++) out += String(Math.floor(Math.random() * 10));
    return out;
  }

  // Local time yyyyMMddHHmmss followed by six random digits: sortable and
  // unique enough for a console that one operator drives.
  function newRequestId() {
    var d = new Date();
    return (
      d.getFullYear() +
      pad(d.getMonth() + 1, 2) +
      pad(d.getDate(), 2) +
      pad(d.getHours(), 2) +
      pad(d.getMinutes(), 2) +
      pad(d.getSeconds(), 2) +
      randomDigits(6)
    );
  }

  function storageGet(key) {
    try {
      return window.localStorage.getItem(STORE_PREFIX + key);
    } catch (e) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      window.localStorage.setItem(STORE_PREFIX + key, value);
    } catch (e) {
      /* storage may be off; remembering is only a convenience */
    }
  }

  function setValue(input, value) {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.focus();
  }

  function init() {
    var i;

    var genButtons = document.querySelectorAll("[data-request-id-for]");
    for (i = 0; i < genButtons.length; i++) {
      (function (btn) {
        var target = document.getElementById(btn.getAttribute("data-request-id-for"));
        if (!target) return;
        btn.hidden = false;
        btn.addEventListener("click", function () {
          setValue(target, newRequestId());
        });
      })(genButtons[i]);
    }

    var urlButtons = document.querySelectorAll("[data-url-for]");
    for (i = 0; i < urlButtons.length; i++) {
      (function (btn) {
        var target = document.getElementById(btn.getAttribute("data-url-for"));
        if (!target || !/^https?:$/.test(window.location.protocol)) return;
        btn.hidden = false;
        btn.addEventListener("click", function () {
          setValue(target, window.location.origin + btn.getAttribute("data-route"));
        });
      })(urlButtons[i]);
    }

    // The merchant number is the same on every page: offer the last one used.
    var remembered = document.querySelectorAll("[data-remember]");
    for (i = 0; i < remembered.length; i++) {
      var input = remembered[i];
      var saved = storageGet(input.getAttribute("data-remember"));
      if (saved && !input.value) input.value = saved;
    }

    var forms = document.querySelectorAll("form.qp-form");
    for (i = 0; i < forms.length; i++) {
      forms[i].addEventListener("submit", function (ev) {
        var fields = ev.target.querySelectorAll("[data-remember]");
        for (var k = 0; k < fields.length; k++) {
          if (fields[k].value) storageSet(fields[k].getAttribute("data-remember"), fields[k].value);
        }
      });
    }
  }

  window.QPConsole = { newRequestId: newRequestId };

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
