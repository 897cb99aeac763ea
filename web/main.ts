// Placeholder bootstrap until the frame lands.
const root = document.getElementById('app')
if (root) {
  root.textContent = 'YVO仪表盘'
  root.classList.add('app-mounted')
}
