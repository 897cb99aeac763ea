// The interface's folders in their one order, lowest first: a folder imports only folders
// below it, and nothing imports web/app (the program's top). The README's Layout section
// says what each folder holds.
const LAYERS = [
  'platform',
  'station',
  'logstore',
  'frame',
  'live',
  'dashboard',
  'logviews',
  'messages',
  'remote',
  'pages',
  'location',
  'app',
]

const above = (i) => LAYERS.slice(i + 1)

module.exports = {
  forbidden: [
    ...LAYERS.slice(0, -1).map((layer, i) => ({
      name: `${layer}-imports-upward`,
      comment: `web/${layer} may import only ${LAYERS.slice(0, i).join(', ') || 'packages'}`,
      severity: 'error',
      from: { path: `^web/${layer}/` },
      to: { path: `^web/(${above(i).join('|')})/` },
    })),
    {
      name: 'nothing-imports-app',
      comment: 'web/app puts the program together; only another entry of it (the test harness) may import it',
      severity: 'error',
      from: { pathNot: '^(web/app/|tests/e2e/mainHarness/)' },
      to: { path: '^web/app/' },
    },
    {
      name: 'outside-the-layers',
      comment: 'every interface module lives in one of the ordered folders',
      severity: 'error',
      from: { path: '^web/' },
      to: { path: '^web/[^/]+\\.(ts|vue)$' },
    },
    {
      name: 'no-circular-folders',
      comment: 'two folders that import each other have no order',
      severity: 'error',
      from: { path: '^web/([^/]+)/' },
      to: { path: '^web/([^/]+)/', pathNot: '^web/$1/', circular: true },
    },
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    exclude: { path: '(^|/)(node_modules|dist|build)/' },
    tsConfig: { fileName: 'tsconfig.json' },
    tsPreCompilationDeps: true,
    enhancedResolveOptions: { extensions: ['.ts', '.vue', '.js', '.mjs', '.json'] },
    reporterOptions: { text: { highlightFocused: true } },
  },
}
