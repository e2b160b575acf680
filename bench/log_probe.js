// Runs after the bridge script in bench_log_burst's window, before the wizard page's
// own script. It walks the wizard to its progress step as a user would, which starts
// the installation (and with it the burst of log lines), and reports the moment the
// page shows the burst's last line with the log box scrolled to its end. Then it
// loads the page again for the next burst.
(function () {
  'use strict';
  if (!window.HostBridge) return;
  const invoke = HostBridge.core.invoke;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const el = (id) => document.getElementById(id);

  function step() {
    const page = document.querySelector('.page.active');
    return page ? Number(page.getAttribute('data-page')) : -1;
  }

  // One press at a time until the step is reached: a press that comes too soon
  // after a step change may rightly be ignored by the page.
  async function pressUntil(id, target) {
    for (let tries = 0; step() < target; tries++) {
      if (tries > 200) throw new Error('the page did not reach step ' + target);
      el(id).click();
      if (step() < target) await sleep(100);
    }
  }

  function watch(lines, lastText) {
    const box = el('logBox');
    let reported = false;
    function check() {
      if (reported) return;
      const last = box.lastElementChild;
      if (box.childElementCount < lines || !last || last.textContent !== lastText) return;
      if (box.scrollTop + box.clientHeight < box.scrollHeight - 1) return;
      reported = true;
      const b = box.getBoundingClientRect(), r = last.getBoundingClientRect();
      invoke('bench_shown', {
        lines: box.childElementCount,
        in_view: r.height > 0 && r.top >= Math.max(b.top, 0) && r.bottom <= Math.min(b.bottom, innerHeight),
      }).then(() => location.reload());
    }
    // Looked at once per frame, when the page is painted, and on scrolling: reading the
    // box's size on every insertion would force layouts that the page itself avoids.
    box.addEventListener('scroll', check);
    (function frame() {
      check();
      if (!reported) requestAnimationFrame(frame);
    })();
  }

  document.addEventListener('DOMContentLoaded', async function () {
    const plan = await invoke('bench_plan');
    if (!plan.lines) return;
    await pressUntil('btnNext', 1);
    if (!el('agreeCb').checked) el('agreeCb').click();
    await pressUntil('btnNext', 2);
    watch(plan.lines, plan.last);
    await pressUntil('btnNext', 3);
  });
})();
