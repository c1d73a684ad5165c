// The stand-in interface of the desktop window until the real bundle exists: it shows the
// network status from a command and lists the events it receives (terminal output aside). In a browser (the web
// remote) there is no bridge and the page stays static.
(() => {
  const bridge = window.__vornelith;
  if (!bridge) return;
  const events = document.getElementById('events');
  bridge.listen((name, payload) => {
    // Terminal output belongs in a terminal; listed, it would only flood the page.
    if (name.startsWith('pty:data:')) return;
    const item = document.createElement('li');
    item.textContent = `${name} ${JSON.stringify(payload)}`;
    events.appendChild(item);
  });
  const status = document.getElementById('status');
  bridge.invoke('get_network_status').then(
    (result) => { status.textContent = `network: ${JSON.stringify(result)}`; },
    (error) => { status.textContent = `error: ${typeof error === 'string' ? error : error.message}`; },
  );
})();
