// Lint for the interface, its tests, the build configuration and the benchmark scripts:
// ESLint's, typescript-eslint's and eslint-plugin-vue's recommended rules.
import js from '@eslint/js'
import tseslint from 'typescript-eslint'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'

export default tseslint.config(
  { ignores: ['dist/**', 'build/**', 'build-*/**', 'node_modules/**', '.tools/**', '**/.cache/**', 'test-results/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: { ...globals.browser, ...globals.node },
    },
    rules: {
      // A leading underscore marks a parameter or binding that is unused on purpose (an
      // interface's argument a stand-in ignores, a field dropped by destructuring).
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', destructuredArrayIgnorePattern: '^_', caughtErrors: 'none' },
      ],
      // Templates keep their compact one-line layout: line breaking is a formatter's business, not a lint finding.
      'vue/max-attributes-per-line': 'off',
      // Same reason: short elements keep their text on their own line.
      'vue/singleline-html-element-content-newline': 'off',
    },
  },
  {
    files: ['**/*.test.ts', '**/testing/**', 'tests/**'],
    rules: {
      // Tests define the small components they mount beside the test that mounts them.
      'vue/one-component-per-file': 'off',
    },
  },
)
