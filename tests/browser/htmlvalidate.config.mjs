// html-validate for every page the browser test reaches: the recommended rules, with the
// six that the runtime's page classes break by design turned off.  Their markup is fixed
// (stored pages and other callers rely on it byte for byte), so it keeps:
//   deprecated               CENTER around every table
//   no-deprecated-attr       TABLE BORDER=5 CELLPADDING=6
//   element-case             upper-case tags (CENTER, TABLE, TR, TD, STRONG, BR)
//   no-implicit-close        rows and cells without end tags
//   close-order              the same end tags, seen from the element that closes them
//   element-permitted-content  a BR inside TABLE, CENTER where only flow content belongs
// Three more of its habits (upper-case attribute names, unquoted values, rows without a
// TBODY) are allowed only inside the block the sample program puts each page class's
// fragment in, by a directive there; the sample program's own markup keeps every rule.
export default {
  extends: ['html-validate:recommended'],
  rules: {
    deprecated: 'off',
    'no-deprecated-attr': 'off',
    'element-case': 'off',
    'no-implicit-close': 'off',
    'close-order': 'off',
    'element-permitted-content': 'off',
  },
};
