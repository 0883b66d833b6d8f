// kvx web: small helpers; every page works without them.
"use strict";
document.addEventListener("DOMContentLoaded", () => {
  // Forms marked data-confirm ask before they are sent.
  for (const form of document.querySelectorAll("form[data-confirm]")) {
    form.addEventListener("submit", (e) => {
      if (!window.confirm(form.dataset.confirm)) e.preventDefault();
    });
  }
  // A chart shown smaller than it is drawn (a phone's width): the click is
  // sent in the picture's own pixels, which the server's hit test uses.
  for (const chart of document.querySelectorAll("form.chart input[type=image]")) {
    chart.addEventListener("click", (e) => {
      const width = Number(chart.getAttribute("width"));
      const height = Number(chart.getAttribute("height"));
      const shown = chart.getBoundingClientRect();
      if (!width || !height || !chart.clientWidth || chart.clientWidth === width) return;
      e.preventDefault();
      const x = (e.clientX - shown.left - chart.clientLeft) * width / chart.clientWidth;
      const y = (e.clientY - shown.top - chart.clientTop) * height / chart.clientHeight;
      for (const [name, value] of [[chart.name + ".x", x], [chart.name + ".y", y]]) {
        for (const old of chart.form.querySelectorAll("input[type=hidden]")) {
          if (old.name === name) old.remove();
        }
        const field = document.createElement("input");
        field.type = "hidden";
        field.name = name;
        field.value = String(Math.max(0, Math.min(Math.floor(value), name.endsWith("x") ? width - 1 : height - 1)));
        chart.form.appendChild(field);
      }
      chart.form.submit();
    });
  }
});
