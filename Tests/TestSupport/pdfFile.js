// PDF files written object by object for protocol tests: the objects, their cross-reference table
// and the trailer, object 1 being the catalog.
'use strict';

// A content stream object of a dictionary's entries and its content.
function stream(dictionary, content) {
  return `<< ${dictionary} /Length ${content.length} >>\nstream\n${content}\nendstream`;
}

// The text of a PDF holding the given object bodies, numbered from 1.
function pdfFile(objects) {
  let pdf = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const offset = pdf.length;
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return offset;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) pdf += `${String(offset).padStart(10, '0')} 00000 n \n`;
  return pdf + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
}

module.exports = { pdfFile, stream };
