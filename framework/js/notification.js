(function () {
  if (window.__QUARN_NOTIFICATION__) return;
  Object.defineProperty(window, '__QUARN_NOTIFICATION__', { value: true });
  function invoke(command, args) {
    return window.__QUARN__.invoke('plugin:notification|' + command, args || {});
  }
  let permission = 'default';
  function fromState(state) {
    return state === 'granted' || state === 'denied' ? state : 'default';
  }
  invoke('permission_state').then(function (state) {
    permission = fromState(state);
  }).catch(function () {});
  class QuarnNotification extends EventTarget {
    constructor(title, options) {
      super();
      const o = options || {};
      this.title = String(title);
      this.body = o.body === undefined ? '' : String(o.body);
      this.tag = o.tag === undefined ? '' : String(o.tag);
      this.silent = !!o.silent;
      this.onshow = null;
      this.onerror = null;
      const self = this;
      invoke('notify', { options: { title: this.title, body: this.body, group: this.tag || null, silent: this.silent } })
        .then(function () {
          const event = new Event('show');
          self.dispatchEvent(event);
          if (typeof self.onshow === 'function') self.onshow(event);
        })
        .catch(function () {
          const event = new Event('error');
          self.dispatchEvent(event);
          if (typeof self.onerror === 'function') self.onerror(event);
        });
    }
    close() {}
    static get permission() {
      return permission;
    }
    static requestPermission(callback) {
      return invoke('request_permission').then(function (state) {
        permission = fromState(state);
        if (typeof callback === 'function') callback(permission);
        return permission;
      });
    }
  }
  Object.defineProperty(window, 'Notification', { value: QuarnNotification, configurable: true, writable: true });
})();
