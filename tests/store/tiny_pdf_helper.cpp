/*
 * Writes the six PDF objects in a fixed order and notes the byte position of each one as it is
 * appended, so that the cross-reference table can follow. Objects name each other by their place
 * in the list, so moving an entry breaks the references.
 */
#include "tiny_pdf.h"

namespace murelin::testing {

std::string tiny_pdf(const std::string& title, const std::vector<std::string>& lines) {
  std::string text = "BT /F1 12 Tf 72 720 Td";
  // Td moves from the start of the current line, so the baselines fall at 720, 700, 680 and so on.
  for (const std::string& line : lines) text += " (" + line + ") Tj 0 -20 Td";
  text += " ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      title.empty() ? "<< >>" : "<< /Title (" + title + ") >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  // Padding to ten digits makes each entry 20 bytes, as the format demands: the first object
  // starts at 9, written 0000000009.
  for (std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 6 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace murelin::testing
